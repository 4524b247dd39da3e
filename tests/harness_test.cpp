// harness_test.cpp - the harness runs the real daemon as the user would see it.

#include "harness.h"

#include <csignal>
#include <string>

namespace {

using harness_smoke = daemon_test;

TEST_F(harness_smoke, console_run_from_start_to_eof)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args()));
    EXPECT_EQ(d.parent_status, 0);
    ASSERT_GT(d.pid, 0);

    sim_result sim = run_sim({"-syslog", "-o", d.fifo, "301:45"});
    EXPECT_EQ(sim.status, 0) << sim.err;

    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(mask_timestamps(d.out()), "ringwatch: incoming call: YYYY/MM/DD HH:MM:SS 0301 -> 45\n");
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
    EXPECT_EQ(read_file(d.pid_file()), std::to_string(d.pid) + "\n");
    EXPECT_TRUE(d.syslog_lines().empty());
}

TEST_F(harness_smoke, syslog_run_is_captured)
{
    daemon_run d;
    std::vector<std::string> args = d.fifo_args();
    args.push_back("-log-to-syslog");
    args.push_back(d.path("logs"));   // two arguments left, so -log-to-syslog is an option
    ASSERT_TRUE(d.start(args));
    EXPECT_EQ(d.parent_status, 0);
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(d.wait_pid_file(), d.pid);

    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);

    std::vector<std::string> lines = d.syslog_lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string tag = "ringwatch[" + std::to_string(d.pid) + "]";
    std::optional<syslog_message> call = parse_syslog(lines[0]);
    ASSERT_TRUE(call) << lines[0];
    EXPECT_EQ(call->priority, 14);   // LOG_USER | LOG_INFO
    EXPECT_EQ(call->tag, tag);
    EXPECT_EQ(mask_timestamps(call->text), "incoming call: YYYY/MM/DD HH:MM:SS 0301 -> 45");
    std::optional<syslog_message> eof = parse_syslog(lines[1]);
    ASSERT_TRUE(eof) << lines[1];
    EXPECT_EQ(eof->priority, 11);    // LOG_USER | LOG_ERR
    EXPECT_EQ(eof->tag, tag);
    EXPECT_EQ(eof->text, "unexpected EOF");

    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// Kernel lines come from the run's FIFO in place of /proc/kmsg, the query
// port answers, and a signal reaches the daemon.
TEST_F(harness_smoke, kernel_source_query_and_signal)
{
    daemon_run d;
    ASSERT_TRUE(d.start({"-port", std::to_string(d.port)}));
    ASSERT_TRUE(d.wait_ready());
    query_result before = query(d.port);
    EXPECT_TRUE(before.connected);
    EXPECT_TRUE(before.closed);
    EXPECT_EQ(before.data, "");

    ASSERT_TRUE(d.write(sim_lines({"301:45"})));
    query_result after;
    ASSERT_TRUE(wait_for([&] {
        after = query(d.port, "127.0.0.3");
        return !after.data.empty();
    }));
    EXPECT_TRUE(after.closed);
    EXPECT_EQ(mask_timestamps(after.data), "YYYY/MM/DD HH:MM:SS 0301 45\r\n");

    ASSERT_TRUE(d.signal_daemon(SIGTERM));
    EXPECT_EQ(d.wait_exit(), 128 + SIGTERM);
    EXPECT_FALSE(d.signal_daemon(SIGTERM));
    EXPECT_FALSE(is_listening(d.port));
}

// A daemon still waiting for a writer on its FIFO has written no pid file
// yet; the harness kills it.
TEST_F(harness_smoke, daemon_waiting_for_its_source_is_killed)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args()));
    EXPECT_EQ(d.wait_exit(100), -1);
    EXPECT_TRUE(d.running());
    EXPECT_FALSE(file_exists(d.pid_file()));
    d.kill_daemon();
    EXPECT_FALSE(d.running());
    EXPECT_EQ(d.wait_exit(0), 128 + SIGKILL);
}

}   // namespace
