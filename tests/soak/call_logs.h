// call_logs.h - the calls of a soak run and the files they belong in: call
// logs read back and lined up with the calls fed.
#pragma once

#include <string>
#include <vector>

struct call_id {
    std::string caller;   // with its leading "0", as the monitor forms it
    std::string called;
};

bool operator==(const call_id &a, const call_id &b);

// A call line of the input as the rules take it: accepted, or a repeat of
// the last accepted call. A repeat is logged only if the monitor happened to
// read it more than 3 seconds after the first report of that call.
struct expected_call {
    call_id id;
    bool repeat = false;
};

struct log_entry {
    std::string when;
    call_id id;
};

// Reads a call log; every line must be "<date-time> <caller> <called>\n".
std::vector<log_entry> read_log(const std::string &path, std::vector<std::string> *bad);

struct match_result {
    long matched = 0;
    long lost = 0;
    long extra = 0;          // doubled, out of order, or never fed
    long late_repeats = 0;   // repeats legitimately taken as new calls
    std::vector<std::string> problems;
    std::vector<bool> found;   // per expected entry
};

// Lines up the calls found with the calls expected, in order. Expected
// repeats may be missing (they should be) and may be present only more than
// 3 seconds after the call they repeat.
match_result match_calls(const std::vector<expected_call> &expected, const std::vector<log_entry> &got);

// Checks that a log file holds exactly these calls (whole lines, in order)
// and counts them into the figures; returns the calls found.
std::vector<log_entry> expect_log(const std::string &path, const std::vector<call_id> &calls);
