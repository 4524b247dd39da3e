// query_test.cpp - the query port of the real daemon on loopback, with
// clients bound to 127.0.0.2, 127.0.0.3 ... playing different hosts.

#include "harness.h"

#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using query_service = daemon_test;

// The reply line for a call, given the daemon's stdout with its report.
std::string reply_for(const std::string &out, const std::string &caller, const std::string &called)
{
    return stamp_of(out, caller, called) + " " + caller + " " + called + "\r\n";
}

// Queries from until the reply ends in " <caller> <called>\r\n", which shows
// that the daemon has handled that call; the last reply.
query_result wait_reply(const daemon_run &d, const std::string &from, const std::string &tail)
{
    query_result r;
    auto ends_with_tail = [&] {
        return r.data.size() >= tail.size() && r.data.compare(r.data.size() - tail.size(), tail.size(), tail) == 0;
    };
    wait_for([&] { r = query(d.port, from, 1000); return ends_with_tail(); });
    EXPECT_TRUE(ends_with_tail()) << "no reply ending in \"" << tail << "\" for " << from << ", got \""
                                  << r.data << "\"";
    return r;
}

void expect_no_reply(const query_result &r, const std::string &who)
{
    EXPECT_TRUE(r.connected) << who;
    EXPECT_TRUE(r.closed) << who;
    EXPECT_EQ(r.data, "") << who;
}

TEST_F(query_service, nothing_before_the_first_call_then_the_most_recent_call)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args()));
    ASSERT_TRUE(d.wait_ready());
    expect_no_reply(query(d.port, "127.0.0.2"), "before any call");

    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    query_result first = wait_reply(d, "127.0.0.2", " 0301 45\r\n");
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    query_result second = wait_reply(d, "127.0.0.5", " 0302 46\r\n");
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    EXPECT_EQ(first.data, reply_for(d.out(), "0301", "45"));
    EXPECT_EQ(second.data, reply_for(d.out(), "0302", "46"));
    EXPECT_TRUE(first.closed);
    EXPECT_TRUE(second.closed);
}

TEST_F(query_service, a_target_host_hears_of_its_own_calls_only)
{
    daemon_run d;
    ASSERT_EQ(mkdir(d.path("logs").c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(d.path("logs"));
    // 127.0.0.04 is no name a host can have: its host gets the most recent call.
    ASSERT_TRUE(d.start(args, "log 45 127.0.0.3\nlog 46 127.0.0.04\n"));
    ASSERT_TRUE(d.wait_ready());

    // Another target's call: the target host 127.0.0.3 has no call yet.
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:46"})));
    wait_reply(d, "127.0.0.2", " 0301 46\r\n");
    expect_no_reply(query(d.port, "127.0.0.3"), "127.0.0.3 before its first call");

    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:45"})));
    wait_reply(d, "127.0.0.2", " 0302 45\r\n");
    query_result own = query(d.port, "127.0.0.3");

    // Later calls to other numbers leave the target's record as it was.
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "303:47"})));
    query_result other = wait_reply(d, "127.0.0.2", " 0303 47\r\n");
    query_result own_later = query(d.port, "127.0.0.3");
    query_result zero_host = query(d.port, "127.0.0.4");
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    std::string out = d.out();
    EXPECT_EQ(own.data, reply_for(out, "0302", "45"));
    EXPECT_EQ(own_later.data, reply_for(out, "0302", "45"));
    EXPECT_EQ(other.data, reply_for(out, "0303", "47"));
    EXPECT_EQ(zero_host.data, reply_for(out, "0303", "47"));
}

TEST_F(query_service, without_a_log_directory_a_target_host_never_gets_a_reply)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(), "log 45 127.0.0.3\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    wait_reply(d, "127.0.0.2", " 0301 45\r\n");
    expect_no_reply(query(d.port, "127.0.0.3"), "127.0.0.3 after a call to 45");
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    wait_reply(d, "127.0.0.2", " 0302 46\r\n");
    expect_no_reply(query(d.port, "127.0.0.3"), "127.0.0.3 after a call to 46");
}

// How a client goes away before it is answered.
enum class leaving { close_at_once, reset, close_then_reset };

void leave(int port, leaving how)
{
    int fd = connect_from(port, "127.0.0.6");
    ASSERT_GE(fd, 0);
    if (how == leaving::close_then_reset) {
        // Its FIN first puts the monitor's side in CLOSE_WAIT; the reset then
        // makes the reply write fail with EPIPE, which raises SIGPIPE.
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        usleep(20 * 1000);
    }
    if (how != leaving::close_at_once) {
        linger l {1, 0};
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    close(fd);
}

TEST_F(query_service, clients_that_leave_at_once_do_not_stop_the_monitor)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(), "exec 45 * touch busy; sleep 1\n"));
    ASSERT_TRUE(d.wait_ready());
    for (leaving how : {leaving::close_at_once, leaving::reset, leaving::close_then_reset})
        leave(d.port, how);   // nothing to write to them
    expect_no_reply(query(d.port, "127.0.0.2"), "before any call");

    // While the command runs the clients leave unanswered; the replies after
    // it go to closed or reset peers. No more than the listen backlog of 5.
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    ASSERT_TRUE(wait_for([&] { return file_exists(d.path("busy")); }));
    for (leaving how : {leaving::close_at_once, leaving::reset, leaving::close_then_reset,
                        leaving::close_then_reset, leaving::close_then_reset})
        leave(d.port, how);
    wait_reply(d, "127.0.0.3", " 0301 45\r\n");
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    wait_reply(d, "127.0.0.2", " 0302 46\r\n");
    EXPECT_TRUE(d.running());

    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    stamp_of(d.out(), "0302", "46");
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// The client waits while a command runs; the next line is written behind it.
// When the command ends both are ready, and the line is handled first.
TEST_F(query_service, a_line_ready_with_a_client_is_in_its_reply)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(), "exec 45 * touch started; sleep 1\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    ASSERT_TRUE(wait_for([&] { return file_exists(d.path("started")); }));

    int fd = connect_from(d.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    bool closed = false;
    std::string data = read_to_eof(fd, 5000, &closed);
    close(fd);
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    EXPECT_TRUE(closed);
    EXPECT_EQ(data, reply_for(d.out(), "0302", "46"));
}

TEST_F(query_service, clients_that_never_read_do_not_stall_the_monitor)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args()));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    wait_reply(d, "127.0.0.2", " 0301 45\r\n");

    // Each sends something and then neither reads nor closes.
    std::vector<int> idle;
    const std::string noise(4096, 'x');
    for (int i = 0; i < 12; i++) {
        int fd = connect_from(d.port, "127.0.0.7");
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_EQ(send(fd, noise.data(), noise.size(), MSG_NOSIGNAL), static_cast<ssize_t>(noise.size()));
    }

    query_result r = query(d.port, "127.0.0.3", 2000);
    EXPECT_TRUE(r.closed);
    EXPECT_NE(r.data.find(" 0301 45\r\n"), std::string::npos) << r.data;
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    query_result later = wait_reply(d, "127.0.0.2", " 0302 46\r\n");
    for (int fd : idle)
        close(fd);
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(later.data, reply_for(d.out(), "0302", "46"));
}

}   // namespace
