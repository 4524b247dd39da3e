// Tests of the tools' conventions: --help and --version, wrong options,
// output that cannot be written, the FIFO holder's refusal of a path it
// cannot hold, and ringwatch-query's host names,
// time-out and exit statuses against listeners of the test's own and
// against the real daemon.
#include "command.h"
#include "harness.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>

namespace {

std::string tool(const std::string &name)
{
    return build_dir() + "/" + name;
}

command_result run_tool(const std::string &name, std::vector<std::string> args)
{
    args.insert(args.begin(), tool(name));
    return run_command(args);
}

// The tool run by /bin/sh with its standard output on /dev/full.
command_result run_to_full_disk(const std::string &name, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// A TCP socket listening on 127.0.0.1, on a port the system chooses.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) < 0 || listen(fd, backlog) < 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~listener()
    {
        if (fd >= 0)
            close(fd);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    // Answers one client, within the harness's wait, with text, then closes it.
    std::thread answer_once(const std::string &text)
    {
        return std::thread([this, text] {
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1)
                return;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            (void)!::write(c, text.data(), text.size());
            close(c);
        });
    }
};

struct tool_case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out_begins;   // what standard output begins with
    std::string err_has;      // a text in standard error ("" for none at all)
    bool usage = false;       // the usage follows on standard error
};

TEST(tools, help_version_and_wrong_options)
{
    const std::string version = RINGWATCH_VERSION;
    const tool_case cases[] = {
        {"ringwatch-query", {"--help"}, 0, "usage: ringwatch-query [-from ADDR] [-port N] [-timeout SECONDS] [HOST]\n", ""},
        {"ringwatch-check", {"--help"}, 0, "usage: ringwatch-check ", ""},
        {"ringwatch-sim", {"--help"}, 0, "usage: ringwatch-sim ", ""},
        {"ringwatch-query", {"--version"}, 0, "ringwatch-query " + version + "\n", ""},
        {"ringwatch-check", {"/nonexistent", "--version"}, 0, "ringwatch-check " + version + "\n", ""},
        {"ringwatch-sim", {"--version"}, 0, "ringwatch-sim " + version + "\n", ""},
        // -port: decimal 1 to 65535 and nothing else
        {"ringwatch-query", {"-port", "0"}, 2, "", "not a port from 1 to 65535: 0\n", true},
        {"ringwatch-query", {"-port", "65536"}, 2, "", "not a port", true},
        {"ringwatch-query", {"-port", "99999999999999999999"}, 2, "", "not a port", true},
        {"ringwatch-query", {"-port", "5001x"}, 2, "", "not a port", true},
        {"ringwatch-query", {"-port", "+5001"}, 2, "", "not a port", true},
        {"ringwatch-query", {"-port", " 5001"}, 2, "", "not a port", true},
        {"ringwatch-query", {"-port", ""}, 2, "", "not a port", true},
        // -timeout: seconds above 0, at most a day
        {"ringwatch-query", {"-timeout", "0"}, 2, "", "not a number of seconds", true},
        {"ringwatch-query", {"-timeout", "86401"}, 2, "", "not a number of seconds", true},
        {"ringwatch-query", {"-timeout", "-1"}, 2, "", "not a number of seconds", true},
        {"ringwatch-query", {"-timeout", "1e3"}, 2, "", "not a number of seconds", true},
        {"ringwatch-query", {"-timeout", "."}, 2, "", "not a number of seconds", true},
        {"ringwatch-query", {"-timeout"}, 2, "", "-timeout needs a value", true},
        {"ringwatch-query", {"-x", "1"}, 2, "", "unknown option -x", true},
        {"ringwatch-query", {"127.0.0.1", "127.0.0.2"}, 2, "", "more than one host", true},
        {"ringwatch-query", {"-from", "localhost"}, 2, "", "not a local address: localhost"},
        {"ringwatch-query", {"no-such-host.invalid"}, 2, "", "no-such-host.invalid: "},
        {"ringwatch-sim", {"--nonsense"}, 2, "", "unknown option --nonsense", true},
        {"ringwatch-check", {"-log-dir"}, 2, "", "-log-dir needs a directory", true},
        // the FIFO holder: exactly one argument, the FIFO, and no option
        {"ringwatch-fifo", {}, 2, "", "usage: ringwatch-fifo FIFO\n", true},
        {"ringwatch-fifo", {"-x"}, 2, "", "usage: ringwatch-fifo FIFO\n", true},
    };
    for (const tool_case &c : cases) {
        command_result r = run_tool(c.tool, c.args);
        std::string what = c.tool + " " + testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_EQ(r.out.compare(0, c.out_begins.size(), c.out_begins), 0) << what << "\n" << r.out;
        if (c.out_begins.empty()) {
            EXPECT_EQ(r.out, "") << what;
        }
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << "\n" << r.err;
        }
        EXPECT_EQ(r.err.find("usage: " + c.tool) != std::string::npos, c.usage) << what << "\n" << r.err;
    }
}

// The FIFO holder ends with status 1 and says why when it cannot hold its
// path, so that systemd shows a failed start rather than a clean stop; it
// never holds what is not a FIFO. (Under timeout, so that a holder that
// wrongly holds on ends the test with timeout's 124.)
TEST(tools, fifo_holder_refuses_what_it_cannot_hold)
{
    temp_dir dir;
    const std::string plain = dir / "plain";
    ASSERT_TRUE(write_text(plain, ""));
    const std::string missing = dir / "missing.fifo";
    const std::pair<std::string, std::string> cases[] = {
        {plain, "ringwatch-fifo: cannot hold " + plain + ": not a FIFO\n"},
        {missing, "ringwatch-fifo: cannot hold " + missing + ": No such file or directory\n"},
    };
    const std::string seconds = std::to_string(WAIT_MS / 1000);
    for (const auto &[path, message] : cases) {
        command_result r = run_command({"timeout", seconds, tool("ringwatch-fifo"), path});
        EXPECT_EQ(r.status, 1) << path << "\n" << describe(r);
        EXPECT_EQ(r.err, message) << path;
        EXPECT_EQ(r.out, "") << path;
    }
}

// Every tool exits non-zero when its standard output cannot be written, for
// the usage, the version and its real output.
TEST(tools, output_that_cannot_be_written_is_an_error)
{
    temp_dir dir;
    std::string conf = dir / "ringwatch.conf";
    ASSERT_TRUE(write_text(conf, "log 45 office\n"));
    listener server(5);
    ASSERT_GT(server.port, 0);
    std::thread answer = server.answer_once("2026/12/18 16:31:39 0301 45\r\n");

    const tool_case cases[] = {
        {"ringwatch-query", {"--version"}, 2, "", ""},
        {"ringwatch-query", {"-port", std::to_string(server.port), "localhost"}, 2, "", ""},
        {"ringwatch-check", {"--help"}, 1, "", ""},
        {"ringwatch-check", {conf, "301", "45"}, 1, "", ""},
        {"ringwatch-sim", {"--version"}, 1, "", ""},
        {"ringwatch-sim", {"301:45"}, 1, "", ""},
        {"ringwatch-sim", {"-syslog", "-count", "1000", "301:45"}, 1, "", ""},
    };
    for (const tool_case &c : cases) {
        command_result r = run_to_full_disk(c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.tool << " " << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
    answer.join();
}

struct timed_result {
    command_result r;
    long long ms = 0;
};

timed_result timed_query(const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    timed_result t;
    t.r = run_tool("ringwatch-query", args);
    t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return t;
}

// The four outcomes have four exit statuses: a reply (0), a connection
// closed without one (1), no connection (2), and the time running out,
// whether before the connection is made or before the reply (3).
TEST(tools, query_reply_no_reply_refused_and_time_out)
{
    listener server(5);
    ASSERT_GT(server.port, 0);
    const std::string port = std::to_string(server.port);

    std::thread answer = server.answer_once("2026/12/18 16:31:39 0301 45\r\n");
    timed_result t = timed_query({"localhost", "-port", port});
    answer.join();
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_EQ(t.r.out, "2026/12/18 16:31:39 0301 45\r\n");
    EXPECT_EQ(t.r.err, "");

    answer = server.answer_once("");
    t = timed_query({"-port", port, "-timeout", "2", "127.0.0.1"});
    answer.join();
    EXPECT_EQ(t.r.status, 1) << t.r.err;
    EXPECT_EQ(t.r.out, "");

    // Accepted by the system, never answered: the listener never accepts.
    t = timed_query({"-port", port, "-timeout", "1"});
    EXPECT_EQ(t.r.status, 3) << t.r.err;
    EXPECT_EQ(t.r.err, "ringwatch-query: no reply from 127.0.0.1 port " + port + " within 1 s\n");
    EXPECT_GE(t.ms, 1000);
    EXPECT_LT(t.ms, 4000) << "the default of 5 seconds was used";

    // A listener whose queue is full: the connection is never made.
    listener full(0);
    ASSERT_GT(full.port, 0);
    const std::string full_port = std::to_string(full.port);
    int queued = connect_from(full.port, "127.0.0.1");
    ASSERT_GE(queued, 0);
    t = timed_query({"-timeout", "0.5", "-port", full_port, "-from", "127.0.0.3", "localhost"});
    close(queued);
    EXPECT_EQ(t.r.status, 3) << t.r.err;
    EXPECT_EQ(t.r.err, "ringwatch-query: no connection to localhost port " + full_port + " within 0.5 s\n");
    EXPECT_GE(t.ms, 500);
    EXPECT_LT(t.ms, 3500);

    // Nothing listens on a port reserved for this process.
    t = timed_query({"-port", std::to_string(free_port()), "::1"});
    EXPECT_EQ(t.r.status, 2);
    EXPECT_NE(t.r.err.find("cannot connect to ::1 port "), std::string::npos) << t.r.err;
}

using query_tool = daemon_test;

// Against the real daemon, which listens on IPv4 only: the host name
// "localhost", and -from playing a target host.
TEST_F(query_tool, asks_the_real_monitor_by_host_name_and_from_a_target_host)
{
    daemon_run d;
    ASSERT_EQ(mkdir(d.path("logs").c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(d.path("logs"));
    ASSERT_TRUE(d.start(args, "log 45 127.0.0.2\n"));
    ASSERT_TRUE(d.wait_ready());
    const std::string port = std::to_string(d.port);

    command_result r = run_tool("ringwatch-query", {"-port", port, "localhost"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");

    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:46"})));
    ASSERT_TRUE(wait_for([&] { return query(d.port, "127.0.0.5", 1000).data.find(" 0302 46") != std::string::npos; }));
    command_result any = run_tool("ringwatch-query", {"localhost", "-port", port});
    command_result target = run_tool("ringwatch-query", {"-from", "127.0.0.2", "-port", port, "localhost"});
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    EXPECT_EQ(any.status, 0) << any.err;
    EXPECT_EQ(any.out, stamp_of(d.out(), "0302", "46") + " 0302 46\r\n");
    EXPECT_EQ(target.status, 0) << target.err;
    EXPECT_EQ(target.out, stamp_of(d.out(), "0301", "45") + " 0301 45\r\n");
}

} // namespace
