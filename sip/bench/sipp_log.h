// sipp_log.h - what a sipp caller of the run wrote: the time each call's
// INVITE went out and its first 180 came in (numbered_calls.xml's log
// lines), its counters at the end (-trace_stat) and the answers that ended
// a call instead of a 180 (-trace_err).
#pragma once

#include <map>
#include <string>

struct caller_log {
    std::map<std::string, long long> sent;   // caller -> microseconds of the real-time clock
    std::map<std::string, long long> rang;
};
caller_log read_caller_log(const std::string &path);

// The cumulative counters of sipp's last statistics line ("TotalCallCreated",
// "SuccessfulCall(C)", "FailedTimeoutOnRecv(C)", ...); empty if there is none.
std::map<std::string, long> final_counts(const std::string &stat_path);

// The answers sipp did not expect, by status line ("480 Temporarily
// Unavailable"), with " (kamailio)" where kamailio itself sent it.
std::map<std::string, long> unexpected_answers(const std::string &error_path);
