// call_logs.cpp - calls and the files they belong in (call_logs.h).

#include "call_logs.h"

#include "figures.h"
#include "helpers.h"
#include "soak_helpers.h"
#include "util.h"

#include <unordered_map>

#include <gtest/gtest.h>

bool operator==(const call_id &a, const call_id &b)
{
    return a.caller == b.caller && a.called == b.called;
}

std::vector<log_entry> read_log(const std::string &path, std::vector<std::string> *bad)
{
    std::vector<log_entry> entries;
    std::string data = read_file(path);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) {
            bad->push_back("torn last line: \"" + data.substr(pos) + "\"");
            break;
        }
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        std::size_t sp = line.find(' ', 20);
        if (!is_date_time(line, 0) || line.size() < 21 || line[19] != ' ' || sp == std::string::npos) {
            bad->push_back("not a log line: \"" + line + "\"");
            continue;
        }
        log_entry e {line.substr(0, 19), {line.substr(20, sp - 20), line.substr(sp + 1)}};
        if (e.id.caller[0] != '0' || !all_digits(e.id.caller) || !all_digits(e.id.called)) {
            bad->push_back("not a log line: \"" + line + "\"");
            continue;
        }
        entries.push_back(e);
    }
    return entries;
}

match_result match_calls(const std::vector<expected_call> &expected, const std::vector<log_entry> &got)
{
    match_result r;
    r.found.assign(expected.size(), false);
    std::unordered_map<std::string, std::vector<std::size_t>> at;   // caller -> positions
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!expected[i].repeat)
            at[expected[i].id.caller].push_back(i);
    auto problem = [&](const std::string &text) {
        if (r.problems.size() < 10)
            r.problems.push_back(text);
    };
    std::size_t i = 0, j = 0;
    const log_entry *previous = nullptr;
    while (i < expected.size() || j < got.size()) {
        bool same = i < expected.size() && j < got.size() && expected[i].id == got[j].id;
        if (same && expected[i].repeat) {
            // Logged as a call only if read more than 3 s after the call it
            // repeats; otherwise this line is a later call of the same text
            // (callers without a number) or is found out below.
            long gap = previous ? static_cast<long>(parse_when(got[j].when) - parse_when(previous->when)) : -1;
            if (gap > 3) {
                ++r.late_repeats;
                r.found[i] = true;
                previous = &got[j];
                ++j;
            }
            ++i;
        } else if (same) {
            ++r.matched;
            r.found[i] = true;
            previous = &got[j];
            ++i;
            ++j;
        } else if (i < expected.size() && expected[i].repeat) {
            ++i;
        } else if (j == got.size()) {
            ++r.lost;
            problem("missing: " + expected[i].id.caller + " -> " + expected[i].id.called);
            ++i;
        } else if (i == expected.size()) {
            ++r.extra;
            problem("unexpected: " + got[j].when + " " + got[j].id.caller + " -> " + got[j].id.called);
            ++j;
        } else {
            auto it = at.find(got[j].id.caller);
            bool ahead = false;
            if (it != at.end())
                for (std::size_t k : it->second)
                    if (k > i && expected[k].id == got[j].id)
                        ahead = true;
            if (ahead) {
                ++r.lost;
                problem("missing: " + expected[i].id.caller + " -> " + expected[i].id.called);
                ++i;
            } else {
                ++r.extra;
                problem("doubled or out of order: " + got[j].when + " " + got[j].id.caller + " -> " +
                        got[j].id.called);
                ++j;
            }
        }
    }
    return r;
}

std::vector<log_entry> expect_log(const std::string &path, const std::vector<call_id> &calls)
{
    std::vector<std::string> bad;
    std::vector<log_entry> got = read_log(path, &bad);
    EXPECT_TRUE(bad.empty()) << path << ":\n" << join(bad);
    std::vector<expected_call> expected;
    for (const call_id &c : calls)
        expected.push_back({c, false});
    match_result m = match_calls(expected, got);
    EXPECT_EQ(m.lost + m.extra, 0) << path << ":\n" << join(m.problems);
    fig.calls_lost += m.lost;
    fig.calls_doubled += m.extra;
    return got;
}
