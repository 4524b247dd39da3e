// fault_hanging_command.cpp - the fault run of a command that hangs for a while.

#include "soak.h"

#include <regex>

#include <sys/stat.h>

// A command that takes 2 s: the monitor waits for it, answers no client
// meanwhile, then handles the lines behind it in order; a copy of the call
// read after the command is still a repeat (3 s from its first report).
TEST_F(soak, command_that_hangs_for_a_while)
{
    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\nexec 51 * sleep 2\n")));
    ASSERT_TRUE(d.wait_ready());

    std::string a = fresh_caller(), b = fresh_caller(), c = fresh_caller(), e = fresh_caller();
    std::string items = a + " 51\n" + a + " 51\n" + b + " 45\n" + c + " 48\n" + e + " 51\n" + e + " 45\n";
    fig.calls_accepted += 5;
    fig.repeats += 1;
    count_fault("command that hangs 2 s", 2);
    auto t0 = steady::now();
    feed(d, items, 6);
    ASSERT_TRUE(wait_for([&] { return has_child(d.pid); }, 5000));
    query_result q = query(d.port, "127.0.0.2", 10000);   // waits behind the command
    double waited = seconds_since(t0);
    ++fig.queries_answered;
    EXPECT_TRUE(q.closed);
    EXPECT_GE(waited, 1.5) << "a client was answered while the command ran";
    EXPECT_TRUE(wait_for_call(d, {"0" + e, "45"}, "127.0.0.2", 15000));
    end_run(d);

    std::vector<std::string> bad;
    auto general = read_log(logs + "/ringwatch.log", &bad);
    auto to45 = read_log(logs + "/ringwatch-127.0.0.3.log", &bad);
    EXPECT_TRUE(bad.empty()) << join(bad);
    ASSERT_EQ(general.size(), 3u);
    ASSERT_EQ(to45.size(), 2u);
    EXPECT_EQ(general[0].id, (call_id {"0" + a, "51"}));
    EXPECT_EQ(to45[0].id, (call_id {"0" + b, "45"}));
    EXPECT_EQ(general[1].id, (call_id {"0" + c, "48"}));
    EXPECT_EQ(general[2].id, (call_id {"0" + e, "51"}));
    EXPECT_EQ(to45[1].id, (call_id {"0" + e, "45"}));
    EXPECT_GE(parse_when(to45[0].when) - parse_when(general[0].when), 2);
    EXPECT_GE(parse_when(to45[1].when) - parse_when(general[2].when), 2);
    fig.calls_logged += 5;

    // The repeat report carries the simulator's line with its own stamp.
    static const std::regex logger_stamp(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d localhost )");
    std::string out = std::regex_replace(mask_timestamps(d.out()), logger_stamp, "Mmm dd hh:mm:ss localhost ");
    std::string s = "ringwatch: incoming call: YYYY/MM/DD HH:MM:SS ";
    EXPECT_EQ(out, s + "0" + a + " -> 51\n" + "ringwatch: executing 'sleep 2'\n" + s +
                       "Mmm dd hh:mm:ss localhost kernel: isdn_net: call from " + a + ",1,0 -> 51\n\n" + s + "0" + b +
                       " -> 45\n" + s + "0" + c + " -> 48\n" + s + "0" + e + " -> 51\n" +
                       "ringwatch: executing 'sleep 2'\n" + s + "0" + e + " -> 45\n");
}
