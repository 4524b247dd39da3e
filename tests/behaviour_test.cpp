// behaviour_test.cpp - promises of the monitor that no single part shows on
// its own, run end to end: a command finds its call in the call log, every
// call log write reaches the medium, clients beyond the listen backlog wait
// for their handshake, and SIGHUP ends neither the monitor nor its commands.

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef RINGWATCH_FLUSH_SHIM
#error "RINGWATCH_FLUSH_SHIM must name the built flush_shim library"
#endif

namespace {

using behaviour = daemon_test;

// The arguments of a daemon that logs into <dir>/logs, made here.
std::vector<std::string> logging_args(const daemon_run &d)
{
    make_dir(d.path("logs"));
    std::vector<std::string> args = d.fifo_args();
    args.push_back(d.path("logs"));
    return args;
}

// The call log line of the first accepted call from caller to called.
std::string log_line(const std::string &out, const std::string &caller, const std::string &called)
{
    return stamp_of(out, caller, called) + " " + caller + " " + called + "\n";
}

// Queries until the reply ends in tail, which shows that the daemon has
// handled that call and everything it set off.
bool wait_reply(const daemon_run &d, const std::string &tail)
{
    query_result r;
    bool got = wait_for([&] {
        r = query(d.port, "127.0.0.2", 1000);
        return r.data.size() >= tail.size() &&
               r.data.compare(r.data.size() - tail.size(), tail.size(), tail) == 0;
    });
    EXPECT_TRUE(got) << "no reply ending in \"" << tail << "\", last \"" << r.data << "\"";
    return got;
}

TEST_F(behaviour, a_command_finds_its_calls_line_in_the_call_log)
{
    daemon_run d;
    std::vector<std::string> args = logging_args(d);
    const std::string logs = d.path("logs");
    ASSERT_TRUE(d.start(args, "log 46 desk\n"
                              "exec 45 * tail -n 1 " + logs + "/ringwatch.log >> seen\n"
                              "exec 46 * tail -n 1 " + logs + "/ringwatch-desk.log >> seen\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:46", "303:45"})));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    std::string out = d.out();
    EXPECT_EQ(read_file(d.path("seen")),
              log_line(out, "0301", "45") + log_line(out, "0302", "46") + log_line(out, "0303", "45"));
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// What the daemon wrote and flushed, as flush_shim noted it: the notes on
// paths in dir or dir itself, and every sync().
std::vector<std::string> flush_notes(const std::string &file, const std::string &dir)
{
    std::vector<std::string> notes;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        std::size_t blank = line.find(' ');
        std::string path = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (line == "sync" || path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0)
            notes.push_back(line);
    }
    return notes;
}

TEST_F(behaviour, each_log_line_and_each_emptied_file_is_flushed_once)
{
    daemon_run d;
    std::vector<std::string> args = logging_args(d);
    const std::string logs = d.path("logs");
    ASSERT_TRUE(write_file(logs + "/ringwatch-old.log", "stale\n"));
    d.environment = {"LD_PRELOAD=" RINGWATCH_FLUSH_SHIM, "RINGWATCH_FLUSH_LOG=" + d.path("flushes")};
    ASSERT_TRUE(d.start(args, "log 45 old new\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:46", "303:46"})));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    const std::string old_file = logs + "/ringwatch-old.log", new_file = logs + "/ringwatch-new.log",
                      general = logs + "/ringwatch.log";
    EXPECT_EQ(flush_notes(d.path("flushes"), logs),
              (std::vector<std::string> {
                  // Start-up empties both target files; one of them is new.
                  "fsync " + old_file, "fsync " + new_file, "fsync " + logs,
                  // A call to 45: a line in each target file.
                  "write " + old_file, "fsync " + old_file,
                  "write " + new_file, "fsync " + new_file,
                  // Calls to 46: the general file, new at the first line.
                  "write " + general, "fsync " + general, "fsync " + logs,
                  "write " + general, "fsync " + general,
              }));
    std::string out = d.out();
    EXPECT_EQ(read_file(old_file), log_line(out, "0301", "45"));
    EXPECT_EQ(read_file(general), log_line(out, "0302", "46") + log_line(out, "0303", "46"));
}

// A non-blocking connect from 127.0.0.2 to the port on loopback; the socket or -1.
int start_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 ||
                    (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) < 0 &&
                     errno != EINPROGRESS))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the connection's handshake completes within the time-out.
bool handshake_done(int fd, int timeout_ms)
{
    pollfd p {fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    return poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 &&
           soerr == 0;
}

// "Recv-Q Send-Q" of the socket listening on the port, as ss shows them: the
// connections waiting for accept and the backlog. Empty if ss gives nothing.
std::string listen_queues(int port)
{
    std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char state[32], recv_q[32], send_q[32];
    int n = std::fscanf(p, "%31s %31s %31s", state, recv_q, send_q);
    pclose(p);
    return n == 3 ? std::string(recv_q) + " " + send_q : "";
}

struct closed_at_end {
    std::vector<int> fds;
    ~closed_at_end()
    {
        for (int fd : fds)
            close(fd);
    }
};

// The kernel holds backlog + 1 handshaken connections for a listener that
// does not accept; the SYN of the next one is dropped until there is room.
TEST_F(behaviour, while_a_command_runs_six_clients_get_their_handshake_and_the_next_waits)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(),
                        "exec 45 * touch busy; for i in $(seq 200); do [ -e go ] && break; sleep 0.05; done\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    ASSERT_TRUE(wait_for([&] { return file_exists(d.path("busy")); }));

    closed_at_end clients;
    for (int i = 0; i < 6; i++) {
        clients.fds.push_back(start_connect(d.port));
        ASSERT_GE(clients.fds.back(), 0);
        ASSERT_TRUE(handshake_done(clients.fds.back(), WAIT_MS)) << "client " << i + 1;
    }
    clients.fds.push_back(start_connect(d.port));
    ASSERT_GE(clients.fds.back(), 0);
    EXPECT_FALSE(handshake_done(clients.fds.back(), 500)) << "client 7 got in at once";
    std::string queues = listen_queues(d.port);
    bool have_ss = !queues.empty() || system("ss -V >/dev/null 2>&1") == 0;
    if (have_ss) {
        EXPECT_EQ(queues, "6 5") << "Recv-Q and Send-Q of the listener";
    }

    // Once the command ends every client is answered, the seventh as soon as
    // its SYN, sent again, finds room.
    ASSERT_TRUE(write_file(d.path("go"), ""));
    for (std::size_t i = 0; i < clients.fds.size(); i++) {
        bool closed = false;
        std::string data = read_to_eof(clients.fds[i], WAIT_MS, &closed);
        EXPECT_TRUE(closed) << "client " << i + 1;
        EXPECT_EQ(data.substr(data.size() < 10 ? 0 : data.size() - 10), " 0301 45\r\n") << "client " << i + 1;
    }
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    if (!have_ss)
        GTEST_SKIP() << "ss (iproute2) is not installed: the listener's backlog was not read";
}

TEST_F(behaviour, sighup_ends_neither_the_monitor_nor_its_commands)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(), "exec 45 * kill -HUP $$; echo survived > survived\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.signal_daemon(SIGHUP));
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    ASSERT_TRUE(wait_reply(d, " 0301 45\r\n"));
    // The reply comes only after the command has ended.
    EXPECT_EQ(read_file(d.path("survived")), "survived\n");

    ASSERT_TRUE(d.signal_daemon(SIGHUP));
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    ASSERT_TRUE(wait_reply(d, " 0302 46\r\n"));
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

}   // namespace
