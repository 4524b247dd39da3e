// queries.h - querying the monitor of a soak run: the reply's call, waiting
// for a call to be handled, and the load run's clients.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_logs.h"
#include "daemon_run.h"

// The reply line's caller and called number; false when there is none.
bool parse_reply(const std::string &data, call_id *id);
// Queries until the reply names this call (the monitor has handled every line
// before it); false if it does not within the time-out.
bool wait_for_call(daemon_run &d, const call_id &id, const std::string &from = "127.0.0.4",
                   int timeout_ms = 20000);

// What each client may hear: a host named as a target hears of its target's
// calls only, 127.0.0.9 (a target without calls) of none, the others of any.
struct reply_checker {
    std::unordered_map<std::string, std::size_t> index;   // caller -> position among the accepted calls
    std::set<std::string> no_caller_numbers;               // called numbers of calls without a caller

    explicit reply_checker(const std::vector<expected_call> &calls)
    {
        std::size_t n = 0;
        for (const expected_call &c : calls) {
            if (c.repeat)
                continue;
            if (c.id.caller == "0")
                no_caller_numbers.insert(c.id.called);
            else
                index[c.id.caller] = n;
            ++n;
        }
    }

    static std::string target_called(const std::string &from)
    {
        if (from == "127.0.0.3")
            return "45";
        if (from == "127.0.0.5")
            return "46";
        if (from == "127.0.0.7")
            return "47";
        return "";
    }
};

struct client_stats {
    long answered = 0;
    long with_call = 0;
    long failures = 0;
    std::vector<std::string> problems;
};

// One client: queries until told to stop, checking every reply; pauses while
// *pause is set (and says so in *idle).
void query_client(int port, std::string from, const reply_checker &check, std::atomic<bool> *stop,
                  std::atomic<bool> *pause, std::atomic<int> *idle, client_stats *st);
