// feeding.cpp - feeding lines to the monitor of a soak run (feeding.h).

#include "feeding.h"

#include "figures.h"
#include "helpers.h"
#include "sim.h"
#include "soak_helpers.h"

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Eight digits from 70000000 on keep these callers apart from the load generator's, which count up
// from 1000000, and from the 90000000 range written into the old general file of the full file
// system run. The counter is atomic, so two threads cannot draw the same number.
std::atomic<long> next_number {70000000};

}   // namespace

std::string fresh_caller()
{
    return std::to_string(next_number++);
}

void feed(daemon_run &d, const std::string &items, long lines, int timeout_ms)
{
    sim_result r = run_sim({"-syslog", "-o", d.fifo}, items, timeout_ms);
    EXPECT_EQ(r.status, 0) << "ringwatch-sim: " << r.err;
    // The count is taken from the argument and not worked out from the items, so a caller must
    // pass the true number of lines, a half line included.
    fig.lines_fed += lines;
}

std::string fresh_calls(const std::vector<std::string> &called, std::vector<call_id> *fed)
{
    std::string items;
    for (const std::string &to : called) {
        std::string caller = fresh_caller();
        items += caller + " " + to + "\n";
        // The monitor reports a caller with a "0" in front, so the expected call does too:
        // 70000000 is fed, 070000000 is looked for.
        fed->push_back({"0" + caller, to});
    }
    // Counted when the items are made, before they are fed, so each batch must be fed exactly
    // once.
    fig.calls_accepted += static_cast<long>(called.size());
    return items;
}

void end_run(daemon_run &d)
{
    d.close_writer();
    EXPECT_EQ(d.wait_exit(20000), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

void expect_only_call_reports(const std::string &out, long *accepted, long *repeats, long *commands)
{
    *accepted = *repeats = *commands = 0;
    std::istringstream s(out);
    std::string line;
    std::vector<std::string> odd;
    bool after_repeat = false;
    while (std::getline(s, line)) {
        // The raw line in a repeat report brings its own newline, hence one empty line behind it.
        // An empty line anywhere else counts as odd.
        if (after_repeat && line.empty()) {
            after_repeat = false;
            continue;
        }
        after_repeat = false;
        const std::string head = "ringwatch: incoming call: ";
        if (line.compare(0, head.size(), head) == 0 && is_date_time(line, head.size())) {
            // The 20 skips the 19 characters of "YYYY/MM/DD HH:MM:SS" and the blank behind them.
            std::string rest = line.substr(head.size() + 20);
            // A repeat report can hold " -> " as well, within its raw line; only "kernel:" tells
            // the two apart.
            if (rest.find(" -> ") != std::string::npos && rest.find("kernel:") == std::string::npos) {
                ++*accepted;
            } else {
                ++*repeats;
                after_repeat = true;
            }
        } else if (line.compare(0, 22, "ringwatch: executing '") == 0) {
            ++*commands;
        } else if (odd.size() < 10) {
            // Ten lines are enough for the message; further ones are dropped, but the check below
            // fails all the same.
            odd.push_back(line);
        }
    }
    EXPECT_TRUE(odd.empty()) << "unexpected output:\n" << join(odd);
}
