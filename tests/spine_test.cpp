// spine_test.cpp - the daemon from its command line to its call reports: start-up,
// its failures, the event loop and call detection, run end to end.

#include "harness.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using spine = daemon_test;

std::string stamp(time_t t)
{
    tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

// Replaces every date-time text by "<ts>", failing the test for one that is
// not the local time of a second in [from, to].
std::string mask_stamps(const std::string &text, time_t from, time_t to)
{
    static const std::regex date_time(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
    std::set<std::string> allowed;
    for (time_t t = from; t <= to; ++t)
        allowed.insert(stamp(t));
    std::string masked;
    auto pos = text.cbegin();
    for (std::sregex_iterator m(text.begin(), text.end(), date_time), end; m != end; ++m) {
        EXPECT_TRUE(allowed.count(m->str())) << m->str() << " is not a time of this run";
        masked.append(pos, (*m)[0].first);
        masked += "<ts>";
        pos = (*m)[0].second;
    }
    masked.append(pos, text.cend());
    return masked;
}

// The TCP ports on which process pid holds listening IPv4 sockets, read in
// its own network namespace.
std::set<int> listening_ports(pid_t pid)
{
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fd_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
                inodes.insert(std::to_string(inode));
        }
        closedir(d);
    }
    std::set<int> ports;
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(tcp, line);   // the heading
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        std::size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && inodes.count(inode))
            ports.insert(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
    return ports;
}

std::set<int> wait_listening_ports(pid_t pid)
{
    std::set<int> ports;
    wait_for([&] { return !(ports = listening_ports(pid)).empty(); });
    return ports;
}

// Whether a connection on this local port lingers in TIME_WAIT.
bool in_time_wait(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        std::size_t colon = local.find(':');
        if (state == "06" && colon != std::string::npos &&
            std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            return true;
    }
    return false;
}

// Every call log file under dir, as a path relative to it.
std::set<std::string> log_files(const std::string &dir)
{
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename();
        if (name.rfind("ringwatch", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
            found.insert(std::filesystem::relative(it->path(), dir).string());
    }
    return found;
}

void make_dirs(const daemon_run &d, const std::vector<std::string> &names)
{
    for (const std::string &n : names)
        ASSERT_TRUE(std::filesystem::create_directory(d.path(n))) << d.path(n);
}

std::string tag_of(const daemon_run &d)
{
    return "ringwatch[" + std::to_string(d.pid) + "]";
}

// The syslog datagrams of a run as "<priority> <text>", each checked for the
// daemon's identity.
std::vector<std::string> syslog_texts(const daemon_run &d)
{
    std::vector<std::string> texts;
    for (const std::string &line : d.syslog_lines()) {
        std::optional<syslog_message> m = parse_syslog(line);
        if (!m) {
            ADD_FAILURE() << "not a syslog datagram: " << line;
            continue;
        }
        EXPECT_EQ(m->tag, tag_of(d));
        texts.push_back(std::to_string(m->priority) + " " + m->text);
    }
    return texts;
}

// Whether this process may make a network namespace (probed in a child).
bool network_namespaces_available()
{
    static const bool ok = [] {
        pid_t child = fork();
        if (child == 0)
            _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return ok;
}

// Both line formats: each mode reports its own format's telephone calls and
// nothing for a service indicator other than 1, a non-call line or a call
// line of the other format. The kernel-format run uses the built-in
// /proc/kmsg, and the pid file its built-in place.
TEST_F(spine, reports_calls_of_its_source_format)
{
    struct format_case {
        const char *name;
        bool kernel;
    };
    for (const format_case &c : {format_case {"system logger FIFO", false}, format_case {"kernel /proc/kmsg", true}}) {
        SCOPED_TRACE(c.name);
        daemon_run d;
        std::vector<std::string> own = c.kernel ? std::vector<std::string> {} : std::vector<std::string> {"-syslog"};
        std::vector<std::string> other = c.kernel ? std::vector<std::string> {"-syslog"} : std::vector<std::string> {};
        auto lines = [](std::vector<std::string> args, const std::string &call) {
            args.push_back(call);
            return sim_lines(args);
        };
        std::string input = lines(own, "301:45") + lines(own, "301:45:7") + lines(own, "raw:isdn_net: call from 301,1,0 -> 45") +
                            "<4>eth0: link up\n" + lines(other, "303:47") + lines(own, "302:46");

        time_t from = time(nullptr);
        ASSERT_TRUE(d.start(c.kernel ? std::vector<std::string> {"-port", std::to_string(d.port)} : d.fifo_args()));
        EXPECT_EQ(d.parent_status, 0);
        ASSERT_TRUE(d.wait_ready());
        EXPECT_EQ(read_file(d.pid_file()), std::to_string(d.pid) + "\n");
        ASSERT_TRUE(d.write(input));
        d.close_writer();
        EXPECT_EQ(d.wait_exit(), 1);

        EXPECT_EQ(mask_stamps(d.out(), from, time(nullptr)),
                  "ringwatch: incoming call: <ts> 0301 -> 45\n"
                  "ringwatch: incoming call: <ts> 0302 -> 46\n");
        EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
        EXPECT_TRUE(d.syslog_lines().empty());
        EXPECT_TRUE(log_files(d.dir).empty());
    }
}

// The same line within 3 seconds is a repeat, reported with the raw line and
// not logged; 3 seconds after the first report it still is, 4 seconds after
// it (repeats do not move that time) it is a new call. The same caller to
// another number is a new call at once.
TEST_F(spine, repeats_within_three_seconds)
{
    using namespace std::chrono;
    daemon_run d;
    make_dirs(d, {"logs"});
    std::vector<std::string> args = d.fifo_args();
    args.push_back("logs");
    ASSERT_TRUE(d.start(args));
    ASSERT_TRUE(d.wait_ready());
    std::string a = sim_lines({"-syslog", "301:45"});
    std::string b = sim_lines({"-syslog", "301:46"});

    // Start early in a second, so that every line is handled in the second it is written.
    auto now = system_clock::now();
    auto second = floor<seconds>(now);
    if (now - second > milliseconds(300))
        second += seconds(1);
    std::this_thread::sleep_until(second + milliseconds(50));
    time_t t = system_clock::to_time_t(second);
    ASSERT_TRUE(d.write(a + a + b + b));
    std::this_thread::sleep_until(second + milliseconds(3050));
    ASSERT_TRUE(d.write(b));
    std::this_thread::sleep_until(second + milliseconds(4050));
    ASSERT_TRUE(d.write(b));
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);

    std::string head = "ringwatch: incoming call: ";
    EXPECT_EQ(d.out(), head + stamp(t) + " 0301 -> 45\n" +
                           head + stamp(t) + " " + a + "\n" +
                           head + stamp(t) + " 0301 -> 46\n" +
                           head + stamp(t) + " " + b + "\n" +
                           head + stamp(t + 3) + " " + b + "\n" +
                           head + stamp(t + 4) + " 0301 -> 46\n");
    EXPECT_EQ(read_file(d.path("logs/ringwatch.log")),
              stamp(t) + " 0301 45\n" + stamp(t) + " 0301 46\n" + stamp(t + 4) + " 0301 46\n");
}

// Fatal conditions of start-up: the message, its way, exit status 1, and
// the started process's status 0 all the same.
struct fatal_case {
    const char *name;
    bool syslog;
    bool missing_source;
    bool hold_port;        // another socket listens on the port
    int open_fds_below;    // the daemon starts with these descriptors open
    std::string err;       // "{missing}" stands for the missing source's path
    std::string syslog_text;
    bool pid_file_absent;
};

const std::string too_high = "descriptor 1024 too high for select";
const fatal_case fatal_cases[] = {
    {"missing_source", false, true, false, 0, "cannot open {missing}\n", "", true},
    {"missing_source_syslog", true, true, false, 0, "cannot open {missing}\n", "11 cannot open {missing}", true},
    {"port_held_by_a_listener", false, false, true, 0, "bind: Address already in use\n", "", true},
    {"port_held_syslog", true, false, true, 0, "bind: Address already in use\n", "", true},
    {"source_descriptor_1024", false, false, false, 1024, "ringwatch: " + too_high + "\n", "", false},
    {"listener_descriptor_1024", false, false, false, 1023, "ringwatch: " + too_high + "\n", "", false},
    {"listener_descriptor_1024_syslog", true, false, false, 1023, "ringwatch: " + too_high + "\n",
     "11 " + too_high, false},
};

void PrintTo(const fatal_case &c, std::ostream *os)
{
    *os << c.name;
}

class spine_start_up : public daemon_test, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(spine_start_up, reports_and_exits_1)
{
    const fatal_case &c = GetParam();
    daemon_run d;
    std::string missing = d.path("no-such-fifo");
    std::vector<std::string> args;
    if (c.syslog)
        args.push_back("-log-to-syslog");
    args.insert(args.end(), {"-syslog-fifo", c.missing_source ? missing : d.fifo, "-port", std::to_string(d.port)});

    int holder = -1;
    if (c.hold_port) {
        holder = listen_any(d.port);
        ASSERT_GE(holder, 0) << std::strerror(errno);
    }
    d.open_fds_below = c.open_fds_below;
    ASSERT_TRUE(d.start(args));
    EXPECT_EQ(d.parent_status, 0);
    if (!c.missing_source) {
        EXPECT_TRUE(d.open_writer());
    }
    EXPECT_EQ(d.wait_exit(), 1);
    if (holder >= 0)
        close(holder);

    auto fill = [&](std::string text) {
        std::size_t at = text.find("{missing}");
        return at == std::string::npos ? text : text.replace(at, 9, missing);
    };
    EXPECT_EQ(d.err(), fill(c.err));
    EXPECT_EQ(d.out(), "");
    std::vector<std::string> expected_syslog;
    if (!c.syslog_text.empty())
        expected_syslog.push_back(fill(c.syslog_text));
    EXPECT_EQ(syslog_texts(d), expected_syslog);
    if (c.pid_file_absent) {
        EXPECT_FALSE(file_exists(d.pid_file()));
    }
}

INSTANTIATE_TEST_SUITE_P(fatal, spine_start_up, ::testing::ValuesIn(fatal_cases),
                         [](const ::testing::TestParamInfo<fatal_case> &i) { return std::string(i.param.name); });

// Descriptors from 32 up to 1023 are watched like low ones: the call is
// reported, a client answered, and the end of the source seen.
TEST_F(spine, watches_descriptors_up_to_1023)
{
    daemon_run d;
    d.open_fds_below = 1022;   // the source gets 1022, the listener 1023
    time_t from = time(nullptr);
    ASSERT_TRUE(d.start(d.fifo_args()));
    ASSERT_TRUE(d.wait_ready()) << d.err();
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    query_result q;
    EXPECT_TRUE(wait_for([&] { q = query(d.port); return !q.data.empty(); })) << "no reply with the call";
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(mask_stamps(d.out(), from, time(nullptr)), "ringwatch: incoming call: <ts> 0301 -> 45\n");
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// A query leaves the connection the daemon closed in TIME_WAIT; a daemon
// started again at once still binds the port.
TEST_F(spine, restarts_on_its_port_after_a_query)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args()));
    ASSERT_TRUE(d.wait_ready());
    query_result q = query(d.port);
    EXPECT_TRUE(q.connected && q.closed);
    ASSERT_TRUE(in_time_wait(d.port)) << "no TIME_WAIT connection: the restart would prove nothing";
    d.kill_daemon();

    ASSERT_TRUE(d.start(d.fifo_args()));
    EXPECT_TRUE(d.wait_ready()) << d.err();
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// The command line read into its effects: the port listened on, the source
// and its format, the log directory that gets the call (relative to the
// daemon's working directory), and where the call report goes.
struct command_line_case {
    const char *name;
    std::vector<std::string> args;   // "{fifo}", "{port}" and "{other}" are filled in
    bool kernel;                     // the source is /proc/kmsg, with kernel-format lines
    int port;                        // listened on: PORT (the test's port), 5001, or ANY for port 0
    std::string log_dir;             // that gets ringwatch.log; empty for none
    bool syslog;
};
constexpr int PORT = -1;
constexpr int ANY = -2;

void PrintTo(const command_line_case &c, std::ostream *os)
{
    *os << c.name;
}

class spine_command_line : public daemon_test, public ::testing::WithParamInterface<command_line_case> {};

TEST_P(spine_command_line, has_its_effects)
{
    const command_line_case &c = GetParam();
    if (c.port == 5001 && !network_namespaces_available())
        GTEST_SKIP() << "network namespaces unavailable" << (geteuid() != 0 ? " (they need root)" : "")
                      << ": the default port 5001 cannot be used safely";
    daemon_run d;
    make_dirs(d, {"logs", "-log-to-syslog", "-x"});
    std::vector<std::string> args;
    int other = d.port == 65535 ? d.port - 1 : d.port + 1;
    for (const std::string &a : c.args) {
        std::string v = a;
        for (auto [key, value] : {std::pair<std::string, std::string> {"{fifo}", d.fifo},
                                  {"{port}", std::to_string(d.port)}, {"{other}", std::to_string(other)}})
            if (std::size_t at = v.find(key); at != std::string::npos)
                v.replace(at, key.size(), value);
        args.push_back(v);
    }

    // Without -port the daemon takes 5001: in a network namespace of its own.
    d.private_network = c.port == 5001;
    time_t from = time(nullptr);
    ASSERT_TRUE(d.start(args));
    ASSERT_TRUE(d.open_writer()) << d.err();
    std::set<int> ports = wait_listening_ports(d.pid);
    if (c.port == ANY) {
        ASSERT_EQ(ports.size(), 1u) << d.err();
        EXPECT_NE(*ports.begin(), d.port);
        EXPECT_NE(*ports.begin(), 0);
    } else {
        EXPECT_EQ(ports, std::set<int> {c.port == PORT ? d.port : c.port}) << d.err();
    }

    std::vector<std::string> sim;
    if (!c.kernel)
        sim.push_back("-syslog");
    sim.push_back("301:45");
    ASSERT_TRUE(d.write(sim_lines(sim)));
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    time_t to = time(nullptr);

    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
    if (c.syslog) {
        EXPECT_EQ(d.out(), "");
        std::vector<std::string> texts = syslog_texts(d);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(mask_stamps(texts[0], from, to), "14 incoming call: <ts> 0301 -> 45");
        EXPECT_EQ(texts[1], "11 unexpected EOF");
    } else {
        EXPECT_EQ(mask_stamps(d.out(), from, to), "ringwatch: incoming call: <ts> 0301 -> 45\n");
        EXPECT_TRUE(d.syslog_lines().empty());
    }
    if (c.log_dir.empty()) {
        EXPECT_EQ(log_files(d.dir), std::set<std::string> {});
    } else {
        std::string file = c.log_dir + "/ringwatch.log";
        EXPECT_EQ(log_files(d.dir), std::set<std::string> {file});
        EXPECT_EQ(mask_stamps(read_file(d.path(file)), from, to), "<ts> 0301 45\n");
    }
}

const command_line_case command_line_cases[] = {
    {"no_arguments", {}, true, 5001, "", false},
    {"one_argument_is_the_directory", {"logs"}, true, 5001, "logs", false},
    {"log_to_syslog_alone_is_the_directory", {"-log-to-syslog"}, true, 5001, "-log-to-syslog", false},
    {"port_syslog_mode_then_a_directory", {"-port", "{port}", "-log-to-syslog", "logs"}, true, PORT, "logs", true},
    {"log_to_syslog_last_is_the_directory", {"-port", "{port}", "-log-to-syslog"}, true, PORT, "-log-to-syslog", false},
    {"options_alone_no_directory", {"-syslog-fifo", "{fifo}", "-port", "{port}"}, false, PORT, "", false},
    {"unknown_option_ends_the_options", {"-syslog-fifo", "{fifo}", "-port", "{port}", "-x", "logs"}, false, PORT, "", false},
    {"nothing_behind_an_unknown_option_is_examined",
     {"-syslog-fifo", "{fifo}", "-port", "{port}", "-x", "-log-to-syslog", "logs"}, false, PORT, "", false},
    {"port_without_digits_is_port_0", {"-syslog-fifo", "{fifo}", "-port", "abc", "logs"}, false, ANY, "logs", false},
    {"port_converted_as_by_strtol", {"-syslog-fifo", "{fifo}", "-port", " +{port}x", "logs"}, false, PORT, "logs", false},
    {"linkwatch_port_accepted_and_unused",
     {"-syslog-fifo", "{fifo}", "-port", "{port}", "-linkwatch-port", "7", "logs"}, false, PORT, "logs", false},
    {"last_value_counts",
     {"-syslog-fifo", "no-such-fifo", "-port", "{other}", "-syslog-fifo", "{fifo}", "-port", "{port}", "logs"},
     false, PORT, "logs", false},
};

INSTANTIATE_TEST_SUITE_P(rules, spine_command_line, ::testing::ValuesIn(command_line_cases),
                         [](const ::testing::TestParamInfo<command_line_case> &i) { return std::string(i.param.name); });

// A request for help or for the version anywhere on the command line is
// answered on standard output, and nothing is started: no fork, no pid file,
// no log directory made or emptied.
TEST_F(spine, help_and_version_start_nothing)
{
    const std::string usage =
        "usage: ringwatch [-port N] [-linkwatch-port N] [-log-to-syslog] [-syslog-fifo FIFO] [LOGDIR]\n";
    const std::string version = "ringwatch " RINGWATCH_VERSION "\n";
    const struct {
        std::vector<std::string> args;
        const std::string &out;
    } cases[] = {
        {{"--help"}, usage},
        {{"--version"}, version},
        {{"-port", "{port}", "--help", "logs"}, usage},
        {{"-syslog-fifo", "{fifo}", "--version"}, version},
    };
    for (const auto &c : cases) {
        daemon_run d;
        std::vector<std::string> args;
        for (std::string a : c.args)
            args.push_back(a == "{port}" ? std::to_string(d.port) : a == "{fifo}" ? d.fifo : a);
        SCOPED_TRACE(args[0]);
        ASSERT_TRUE(d.start(args, "log 45 office\n"));
        EXPECT_EQ(d.parent_status, 0);
        EXPECT_EQ(d.pid, 0) << "a daemon was forked";
        EXPECT_EQ(d.out(), c.out);
        EXPECT_EQ(d.err(), "");
        EXPECT_EQ(read_file(d.pid_file()), "");
        EXPECT_FALSE(std::filesystem::exists(d.path("--help")));
    }

}

// Lines waiting together are handled one per pass, in order, with a look at
// the listener after each: a client that arrives while the first line is
// being read is answered right after the second.
TEST_F(spine, handles_waiting_lines_one_per_pass)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args()));
    ASSERT_TRUE(d.wait_ready());
    std::string lines = sim_lines({"-syslog", "301:41", "302:42", "303:43", "304:44", "305:45"});
    std::size_t first_end = lines.find('\n');
    ASSERT_GT(first_end, 5u);

    // The daemon blocks in read() inside the first line.
    time_t from = time(nullptr);
    ASSERT_TRUE(d.write(lines.substr(0, first_end - 3)));
    std::string syscall_file = "/proc/" + std::to_string(d.pid) + "/syscall";
    std::string in_read = std::to_string(SYS_read) + " ";
    ASSERT_TRUE(wait_for([&] { return read_file(syscall_file).rfind(in_read, 0) == 0; }))
        << read_file(syscall_file);
    int client = connect_from(d.port, "127.0.0.2");
    ASSERT_GE(client, 0);
    ASSERT_TRUE(d.write(lines.substr(first_end - 3)));

    bool closed = false;
    std::string reply = read_to_eof(client, WAIT_MS, &closed);
    close(client);
    EXPECT_TRUE(closed);
    EXPECT_NE(reply.find(" 0302 42"), std::string::npos) << reply;

    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    std::string expected;
    for (const char *call : {"0301 -> 41", "0302 -> 42", "0303 -> 43", "0304 -> 44", "0305 -> 45"})
        expected += std::string("ringwatch: incoming call: <ts> ") + call + "\n";
    EXPECT_EQ(mask_stamps(d.out(), from, time(nullptr)), expected);
}

}   // namespace
