// commands_e2e_test.cpp - exec rules run by the real daemon through the real
// /bin/sh: which rules run, in what order, with what text, what they are
// given when the numbers come from outside, and what a command can keep of
// the monitor.

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using command_rules = daemon_test;

// Turns a stamp such as "2024/03/05 07:08:09" into seconds since the epoch, read as local time, so
// that two stamps can be subtracted. Text that does not yield all six numbers, an empty stamp
// included, gives -1.
time_t seconds_of(const std::string &stamp)
{
    std::tm tm {};
    if (std::sscanf(stamp.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    // struct tm counts years from 1900 and months from 0, so 2024/03 becomes 124 and 2. With
    // tm_isdst at -1, mktime() works out by itself whether summer time applies.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The lines of text that begin with prefix, without their line ends.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    // compare() limits its length to what the line holds, so a line shorter than prefix just
    // compares unequal.
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

// A system logger line as a local user can have it written (logger -t kernel).
std::string logger_line(const std::string &caller, const std::string &called)
{
    // Both numbers go in unescaped, so shell characters reach the daemon as they are. An empty
    // caller leaves nothing before ",1,0", and the daemon then reports the caller as "0".
    return "Dec 18 10:00:00 host kernel: isdn_net: call from " + caller + ",1,0 -> " + called + "\n";
}

// Builds the expected content of a file to which the same line was appended n times; n of 0 gives
// an empty string.
std::string repeat(const std::string &text, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += text;
    return s;
}

// The caller is matched and reported with a 0 in front: 301 on the line becomes 0301, so the rule
// for 301 must stay silent while the one for 0301 runs. The rule for 46 must not run for calls to
// 45.
TEST_F(command_rules, matching_rules_run_in_file_order_with_this_calls_values)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(),
                        "exec 45 * echo star %p %m %d %t >> got\n"
                        "exec 45 301 echo unprefixed >> got\n"     // the caller as the kernel writes it
                        "exec 45 0301 echo exact %p >> got\n"
                        "exec 46 * echo other >> got\n"));
    ASSERT_TRUE(d.wait_ready());

    // The second line repeats the first within 3 s: no rule, no "executing".
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "301:45"})));
    // Content in got shows that the first call has been stamped and its command started. Without
    // this wait the pause below could run out before the daemon read the line, and both calls
    // might carry the same second.
    ASSERT_TRUE(wait_for([&] { return read_file(d.path("got")).size() > 0; }));
    // A later second, so that %d %t of the next call can only be its own.
    usleep(1100 * 1000);
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:45"})));
    // Closing the last writer gives the daemon end of file, which it answers with "unexpected EOF"
    // and status 1. The outputs are read after that exit, when nothing more can be added to them.
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    std::string out = d.out();
    std::string first = stamp_of(out, "0301", "45");
    std::string second = stamp_of(out, "0302", "45");
    // A stamp is 10 characters of date, a blank and 8 of time. The check comes before the cuts
    // below because substr(11, 8) throws on a string shorter than 11.
    ASSERT_EQ(first.size(), 19u);
    EXPECT_NE(first, second);
    std::string d1 = first.substr(0, 10), t1 = first.substr(11, 8);
    std::string d2 = second.substr(0, 10), t2 = second.substr(11, 8);

    // The call from 0302 matches the "*" rule but not the one for 0301, so it adds a single line.
    // Had the repeated line counted as a call, the first two lines would appear twice.
    EXPECT_EQ(read_file(d.path("got")),
              "star 0301 45 " + d1 + " " + t1 + "\n"
              "exact 0301\n"
              "star 0302 45 " + d2 + " " + t2 + "\n");
    // The report of a call comes first, each command's report just before it runs.
    std::string head = "ringwatch: incoming call: " + first + " 0301 -> 45\n"
                       "ringwatch: executing 'echo star 0301 45 " + d1 + " " + t1 + " >> got'\n"
                       "ringwatch: executing 'echo exact 0301 >> got'\n";
    // Only the start of the output is compared here, to fix the order of reports within the first
    // call; the list below then covers the commands of both calls.
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(lines_with(out, "ringwatch: executing"),
              (std::vector<std::string> {
                  "ringwatch: executing 'echo star 0301 45 " + d1 + " " + t1 + " >> got'",
                  "ringwatch: executing 'echo exact 0301 >> got'",
                  "ringwatch: executing 'echo star 0302 45 " + d2 + " " + t2 + " >> got'",
              }))
        << out;
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

TEST_F(command_rules, syslog_mode_reports_commands_at_info_and_refusals_at_warning)
{
    daemon_run d;
    std::vector<std::string> args {"-log-to-syslog"};
    for (const std::string &a : d.fifo_args())
        args.push_back(a);
    // The first rule puts the caller into its command and the second does not. The bad caller in
    // the second line must therefore stop one command and leave the other running.
    ASSERT_TRUE(d.start(args, "exec 45 * echo %p >> got\nexec 45 * true\n"));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"}) + logger_line("$(touch${IFS}PWNED)", "45")));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    std::vector<std::string> lines = d.syslog_lines();
    std::string tag = "ringwatch[" + std::to_string(d.pid) + "]";
    // The priority is the facility times 8 plus the severity. With the user facility, 1, that
    // makes 14 for info (8 + 6), 12 for a warning (8 + 4) and 11 for an error (8 + 3).
    struct expected {
        int priority;
        std::string text;   // a regular expression
    };
    // The messages are listed in the order they must arrive. The stamps are unknown beforehand,
    // hence patterns, in which the shell characters of the payload have to be escaped.
    const std::vector<expected> want {
        {14, R"(incoming call: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d 0301 -> 45)"},
        {14, R"(executing 'echo 0301 >> got')"},
        {14, R"(executing 'true')"},
        {14, R"(incoming call: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d 0\$\(touch\$\{IFS\}PWNED\) -> 45)"},
        {12, R"(not a telephone number, command not run: 0\$\(touch\$\{IFS\}PWNED\))"},
        {14, R"(executing 'true')"},
        {11, R"(unexpected EOF)"},
    };
    // This has to stop the test on a mismatch, since the loop indexes lines by the size of want.
    ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < want.size(); i++) {
        std::optional<syslog_message> m = parse_syslog(lines[i]);
        ASSERT_TRUE(m) << lines[i];
        EXPECT_EQ(m->priority, want[i].priority) << lines[i];
        EXPECT_EQ(m->tag, tag) << lines[i];
        // regex_match() must cover the whole text, so anything extra before or after the expected
        // message fails.
        EXPECT_TRUE(std::regex_match(m->text, std::regex(want[i].text))) << lines[i];
    }
    EXPECT_EQ(read_file(d.path("got")), "0301\n");
    EXPECT_FALSE(file_exists(d.path("PWNED")));
    EXPECT_EQ(d.out(), "");
    // The end-of-file error goes to standard error as well as to the system log, while the reports
    // and the warning appear in the log alone.
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// Numbers from the line go into root's shell: none of these may run anything.
// Every payload, if it ran, would create the file PWNED in the working directory.
TEST_F(command_rules, hostile_numbers_from_the_system_logger_run_nothing)
{
    // ${IFS} stands in for a blank: the shell would split the words there, yet the log line and
    // the rule still see one unbroken number. The lone "*" creates no file; if its command ran, an
    // extra line in got would give it away.
    const std::vector<std::string> hostile_callers {
        "$(touch${IFS}PWNED)",
        "`touch${IFS}PWNED`",
        ";touch${IFS}PWNED",
        "|touch${IFS}PWNED",
        "&&touch${IFS}PWNED",
        ">PWNED",
        "'$(touch${IFS}PWNED)'",
        "\"$(touch${IFS}PWNED)\"",
        "\\;touch${IFS}PWNED",
        "1$IFS;touch${IFS}PWNED",
        "*",
    };
    const std::vector<std::string> hostile_called {
        "$(touch${IFS}PWNED)",
        ";touch${IFS}PWNED",
    };
    std::string config = "exec 45 * echo %p >> got\n"
                         "exec 45 * echo ran >> plain\n";
    // The rules name the hostile numbers literally, so they do match. Of each pair, the rule with
    // %m must be refused and the one without it must run.
    for (const std::string &called : hostile_called)
        config += "exec " + called + " * echo %m >> gotm\n"
                  "exec " + called + " * echo ran >> plainm\n";

    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(), config));
    ASSERT_TRUE(d.wait_ready());

    // The input and both expectations grow together, call by call, so they share one order. No two
    // calls have the same pair of numbers, so none is dropped as a repeat.
    std::string input, warnings;
    std::vector<std::string> executing;
    // A caller that is accepted runs both rules for 45, and the report shows it with the 0 in
    // front.
    auto normal = [&](const std::string &caller) {
        input += logger_line(caller, "45");
        executing.push_back("ringwatch: executing 'echo 0" + caller + " >> got'");
        executing.push_back("ringwatch: executing 'echo ran >> plain'");
    };
    normal("4930123");
    // Such a caller stops only the command containing %p. The warning takes the place of its
    // "executing" line, and the second rule still reports its own.
    for (const std::string &caller : hostile_callers) {
        input += logger_line(caller, "45");
        warnings += "ringwatch: warning: not a telephone number, command not run: 0" + caller + "\n";
        executing.push_back("ringwatch: executing 'echo ran >> plain'");
    }
    normal("+4930123");
    // Here the caller is good and the called number is bad. The warning shows the called number as
    // it was on the line, without a 0 in front.
    for (const std::string &called : hostile_called) {
        input += logger_line("301", called);
        warnings += "ringwatch: warning: not a telephone number, command not run: " + called + "\n";
        executing.push_back("ringwatch: executing 'echo ran >> plainm'");
    }
    normal("");   // no caller number: "0"

    ASSERT_TRUE(d.write(input));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    EXPECT_FALSE(file_exists(d.path("PWNED")));
    EXPECT_EQ(read_file(d.path("got")), "04930123\n0+4930123\n0\n");
    // The rule without a number runs for each of the 11 hostile callers and the 3 normal calls, 14
    // lines in all.
    EXPECT_EQ(read_file(d.path("plain")), repeat("ran\n", static_cast<int>(hostile_callers.size()) + 3));
    // The shell creates the target of ">>" before echo starts, so a missing gotm shows that no
    // command with %m was even begun.
    EXPECT_FALSE(file_exists(d.path("gotm")));
    EXPECT_EQ(read_file(d.path("plainm")), repeat("ran\n", static_cast<int>(hostile_called.size())));
    EXPECT_EQ(lines_with(d.out(), "ringwatch: executing"), executing) << d.out();
    EXPECT_EQ(d.err(), warnings + "ringwatch: unexpected EOF\n");
}

// A process whose current directory is dir and whose name is comm, or 0.
pid_t find_process(const std::string &comm, const std::string &dir)
{
    // The directory is identified by device and inode, so it does not matter by which path it was
    // reached.
    struct stat want {};
    if (stat(dir.c_str(), &want) < 0)
        return 0;
    pid_t found = 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    while (dirent *e = readdir(proc)) {
        char *end;
        long n = std::strtol(e->d_name, &end, 10);
        // Names in /proc that are not wholly digits, such as "self" or "..", are not processes.
        if (*end || n <= 0)
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        struct stat cwd {};
        // The kernel ends the name in comm with a newline and cuts it to 15 characters, so a
        // longer comm would find nothing. A process that ended meanwhile, or whose directory may
        // not be looked at, fails in stat() and is passed over.
        if (read_file(base + "/comm") != comm + "\n" || stat((base + "/cwd").c_str(), &cwd) < 0)
            continue;
        // The name alone could find a sleep started by someone else on the machine, and the
        // directory alone could find the daemon or its shell.
        if (cwd.st_dev == want.st_dev && cwd.st_ino == want.st_ino) {
            found = static_cast<pid_t>(n);
            break;
        }
    }
    closedir(proc);
    return found;
}

// The socket inode of the listener on port, from /proc/net/tcp; empty if none.
std::string listener_inode(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // Queues and timer each print as one word joined by a colon, which makes the inode the
        // tenth word.
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        std::size_t colon = local.find(':');
        // State 0A is a listening socket. The port follows the colon in hexadecimal: ":1F90" is
        // port 8080.
        if (state == "0A" && colon != std::string::npos &&
            std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            return inode;
    }
    return "";
}

// Kills the process when the scope is left, also when a failed ASSERT returns early.
struct killed_at_end {
    pid_t pid = 0;
    ~killed_at_end()
    {
        // With pid still 0, kill() would signal the test's whole process group.
        if (pid > 0)
            kill(pid, SIGKILL);
    }
};

// The "&" lets the shell end at once while sleep lives on with whatever descriptors it inherited.
// The test first looks through those descriptors, then kills the daemon and checks that the port
// and the FIFO are free.
TEST_F(command_rules, background_process_keeps_neither_listener_nor_source)
{
    const std::string config = "exec 45 * sleep 30 &\n";
    daemon_run d;
    killed_at_end sleeper;
    ASSERT_TRUE(d.start(d.fifo_args(), config));
    ASSERT_TRUE(d.wait_ready());
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
    ASSERT_TRUE(wait_for([&] { return (sleeper.pid = find_process("sleep", d.dir)) > 0; }));

    // Looked up while the daemon still listens, as the entry goes away with the socket.
    std::string inode = listener_inode(d.port);
    ASSERT_FALSE(inode.empty());
    struct stat fifo {};
    ASSERT_EQ(stat(d.fifo.c_str(), &fifo), 0);
    std::string fd_dir = "/proc/" + std::to_string(sleeper.pid) + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    ASSERT_NE(fds, nullptr);
    while (dirent *e = readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = fd_dir + "/" + e->d_name;
        char target[256] = "";
        // readlink() adds no terminating zero, so one byte is kept for it; a failed call leaves an
        // empty target.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        EXPECT_NE(std::string(target), "socket:[" + inode + "]") << "descriptor " << e->d_name;
        struct stat st {};
        // stat() follows the link to the open file itself, so the FIFO is recognised by device and
        // inode.
        if (stat(link.c_str(), &st) == 0) {
            EXPECT_FALSE(st.st_dev == fifo.st_dev && st.st_ino == fifo.st_ino)
                << "descriptor " << e->d_name << " is the FIFO";
        }
    }
    closedir(fds);

    d.kill_daemon();
    EXPECT_FALSE(is_listening(d.port));
    // Nobody reads the FIFO any more: a writer finds no reader.
    int w = open(d.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Saved at once, because the checks that follow may change errno.
    int open_errno = errno;
    EXPECT_EQ(w, -1);
    EXPECT_EQ(open_errno, ENXIO) << std::strerror(open_errno);
    if (w >= 0)
        close(w);
    // Signal 0 only asks whether the process exists. Had the sleep already ended, the checks above
    // would have passed without proving anything.
    EXPECT_EQ(kill(sleeper.pid, 0), 0) << "the background sleep should still be running";

    // At once, on the same port.
    ASSERT_TRUE(d.start(d.fifo_args(), config));
    EXPECT_EQ(d.parent_status, 0);
    ASSERT_TRUE(d.wait_ready(2000)) << d.err();
    // The rule is for 45, so a call to 46 starts no second sleep.
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:46"})));
    query_result r;
    EXPECT_TRUE(wait_for([&] { r = query(d.port); return !r.data.empty(); })) << d.err();
    EXPECT_NE(r.data.find(" 0302 46\r\n"), std::string::npos) << r.data;
    d.close_writer();
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// The monitor waits for a command to end before it reads the next line.
TEST_F(command_rules, next_line_waits_for_a_slow_command)
{
    daemon_run d;
    ASSERT_TRUE(d.start(d.fifo_args(),
                        "exec 45 * echo begin >> seq; sleep 1; echo end >> seq\n"
                        "exec 46 * echo next >> seq\n"));
    ASSERT_TRUE(d.wait_ready());
    // Both lines are written together, so the second already lies in the FIFO while the first
    // command sleeps.
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:46"})));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);

    // Had the second call been handled during the sleep, "next" would stand before "end".
    EXPECT_EQ(read_file(d.path("seq")), "begin\nend\nnext\n");
    std::string out = d.out();
    std::string first = stamp_of(out, "0301", "45");
    std::string second = stamp_of(out, "0302", "46");
    EXPECT_EQ(out, "ringwatch: incoming call: " + first + " 0301 -> 45\n"
                   "ringwatch: executing 'echo begin >> seq; sleep 1; echo end >> seq'\n"
                   "ringwatch: incoming call: " + second + " 0302 -> 46\n"
                   "ringwatch: executing 'echo next >> seq'\n");
    // The second line was taken only after the sleep.
    EXPECT_GE(seconds_of(second) - seconds_of(first), 1) << first << " / " << second;
}

}   // namespace
