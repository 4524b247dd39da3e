// queries.cpp - querying the monitor of a soak run (queries.h).

#include "queries.h"

#include "figures.h"
#include "helpers.h"
#include "soak_helpers.h"
#include "tcp.h"

#include <random>

// Queries the monitor over TCP and judges each reply by the call it names. Both wait_for_call and
// query_client get that call from parse_reply, which writes *id before its last check, so the
// value counts only when it returns true. query_client runs beside its controller, which steers it
// through the stop, pause and idle atomics; st has no lock, so each client needs its own.
bool parse_reply(const std::string &data, call_id *id)
{
    if (data.size() < 24 || !is_date_time(data, 0) || data[19] != ' ' || data.compare(data.size() - 2, 2, "\r\n"))
        return false;
    // Drops the 20 characters of date-time and space in front and the CR LF behind: 29 characters
    // leave 7, such as "0301 45".
    std::string rest = data.substr(20, data.size() - 22);
    std::size_t sp = rest.find(' ');
    if (sp == std::string::npos)
        return false;
    *id = {rest.substr(0, sp), rest.substr(sp + 1)};
    return id->caller[0] == '0' && all_digits(id->caller) && all_digits(id->called);
}

bool wait_for_call(daemon_run &d, const call_id &id, const std::string &from, int timeout_ms)
{
    call_id got;
    return wait_for(
        [&] {
            query_result q = query(d.port, from, 5000);
            // Counts every query the monitor closed, also those that name another call and lead to
            // a retry.
            if (q.closed)
                ++fig.queries_answered;
            return q.closed && parse_reply(q.data, &got) && got == id;
        },
        timeout_ms);
}

void query_client(int port, std::string from, const reply_checker &check, std::atomic<bool> *stop,
                  std::atomic<bool> *pause, std::atomic<int> *idle, client_stats *st)
{
    std::minstd_rand pace(static_cast<unsigned>(port) ^ std::hash<std::string>()(from));
    std::string called = reply_checker::target_called(from);
    bool never = from == "127.0.0.9";
    // Starts below position 0, so that the first accepted call passes; the comparison is signed
    // for that reason.
    long last_index = -1;
    bool had_call = false;
    auto problem = [&](const std::string &text) {
        ++st->failures;
        if (st->problems.size() < 5)
            st->problems.push_back(from + ": " + text);
    };
    while (!*stop) {
        if (*pause) {
            // Raised only between queries, so a client counted here has none under way.
            ++*idle;
            while (*pause && !*stop)
                sleep_ms(1);
            --*idle;
            continue;
        }
        query_result q = query(port, from, 15000);
        if (!q.connected || !q.closed) {
            problem(q.connected ? "not closed within 15 s" : "no connection within 15 s");
            continue;
        }
        ++st->answered;
        // An empty reply is fine until this client has once heard of a call.
        if (q.data.empty()) {
            if (had_call)
                problem("no reply after a reply with a call");
        } else {
            call_id id;
            if (!parse_reply(q.data, &id)) {
                problem("bad reply \"" + q.data + "\"");
            } else if (never) {
                problem("a reply for a target without calls: \"" + q.data + "\"");
            } else if (!called.empty() && id.called != called) {
                problem("a reply for another target: \"" + q.data + "\"");
            } else if (id.caller == "0") {
                // Calls without a caller have no position in the index, so only their called
                // number is checked and last_index stays.
                if (!check.no_caller_numbers.count(id.called))
                    problem("a call never fed: \"" + q.data + "\"");
            } else {
                auto it = check.index.find(id.caller);
                if (it == check.index.end())
                    problem("a call never fed: \"" + q.data + "\"");
                else if (static_cast<long>(it->second) < last_index)
                    problem("an older call than before: \"" + q.data + "\"");
                else
                    last_index = static_cast<long>(it->second);
            }
            ++st->with_call;
            had_call = true;
        }
        // Waits 5 to 24 ms.
        sleep_ms(5 + static_cast<int>(pace() % 20));
    }
}
