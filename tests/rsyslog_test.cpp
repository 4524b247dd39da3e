// rsyslog_test.cpp - the monitor together with a real rsyslogd: fed through
// its FIFO by the rsyslog snippet we ship, and writing its own messages into
// rsyslog with -log-to-syslog.
//
// Every rsyslogd here is our own: its configuration, imuxsock socket, work
// directory and pid file live in the test's directory, it reads no system
// socket, and it is stopped by its pid when the test ends. The one that reads
// a kernel log reads a FIFO of the test's, bound over /proc/kmsg in a mount
// namespace of its own.

#include "harness.h"
#include "util.h"

#include "ringwatch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const std::string snippet_path =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging" / "rsyslog-ringwatch.conf").string();

// Reaps child within timeout_ms; its status as decode_status, -1 if it still runs.
int wait_child(pid_t child, int timeout_ms)
{
    bool reaped = false;
    int status = 0;
    wait_for(
        [&] {
            pid_t r = waitpid(child, &status, WNOHANG);
            reaped = r == child || (r < 0 && errno != EINTR);
            return reaped;
        },
        timeout_ms);
    return reaped ? decode_status(status) : -1;
}

// The program in PATH or in an sbin directory (rsyslogd is not in every PATH).
std::string find_program(const std::string &name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        start = colon + 1;
        if (dir.empty())
            continue;
        std::string path = dir + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs argv to its end with standard input and output from and to /dev/null
// (standard error stays the test's); its exit status, -1 if it cannot run.
int run_program(const std::vector<std::string> &argv, int timeout_ms = WAIT_MS)
{
    std::vector<char *> args = exec_args(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child;
    int r = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return -1;
    int status = wait_child(child, timeout_ms);
    if (status < 0) {
        kill(child, SIGKILL);
        wait_child(child, WAIT_MS);
    }
    return status;
}

// One syslog datagram into a unix socket, as syslog(3) sends it.
bool send_datagram(const std::string &socket_path, const std::string &text)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

// A user's imitation of a kernel message: facility kern, tag "kernel", sent
// to the socket as any program can. logger cannot send these: it turns the
// kern facility into user, whatever -p says.
bool send_kernel_message(const std::string &socket_path, const std::string &text)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    return send_datagram(socket_path, "<6>" + std::string(stamp) + " kernel: " + text);
}

// An rsyslogd of our own in the foreground, a child of the test process;
// stopped (and if need be killed) by its pid when the guard goes.
//
// Given a kernel log FIFO, it runs in a mount namespace of its own in which
// that FIFO is bound over /proc/kmsg, and loads imklog, which reads
// /proc/kmsg: what write_kmsg() writes comes in as the kernel's messages do.
// imklog is loaded with permitnonkernelfacility on, as some systems load it,
// so that user space's lines in the kernel log reach the rules too.
class rsyslogd_run {
public:
    rsyslogd_run(const std::string &program, const std::string &dir) : program_(program), dir_(dir) {}
    ~rsyslogd_run() { stop(); }
    rsyslogd_run(const rsyslogd_run &) = delete;
    rsyslogd_run &operator=(const rsyslogd_run &) = delete;

    std::string socket() const { return dir_ + "/log"; }       // its imuxsock input
    std::string output() const { return read_file(dir_ + "/rsyslogd.out"); }   // its stdout and stderr

    // Starts rsyslogd with its input and these rules, and with imklog reading
    // kmsg_fifo if one is given; true once its socket is there to take messages.
    [[nodiscard]] bool start(const std::string &rules, const std::string &kmsg_fifo = "")
    {
        make_dir(dir_ + "/rsyslog.work");
        std::string conf = dir_ + "/rsyslog.conf";
        std::string text = "global(workDirectory=\"" + dir_ + "/rsyslog.work\" net.enableDNS=\"off\")\n"
                           "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                           "input(type=\"imuxsock\" Socket=\"" + socket() + "\")\n";
        if (!kmsg_fifo.empty())
            text += "module(load=\"imklog\" permitnonkernelfacility=\"on\")\n";
        text += rules;
        if (!write_file(conf, text)) {
            ADD_FAILURE() << "cannot write " << conf;
            return false;
        }
        std::string out = dir_ + "/rsyslogd.out";
        std::string pidfile = dir_ + "/rsyslogd.pid";
        std::vector<std::string> argv = {program_, "-n", "-f", conf, "-i", pidfile};
        std::vector<char *> args = exec_args(argv);

        // The child reports a failed step before its exec through this pipe
        // (the step's number and errno); the exec closes it.
        int report[2];
        if (pipe2(report, O_CLOEXEC) < 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return false;
        }
        static const char *const steps[] = {"unshare CLONE_NEWNS", "make / private", "bind mount on /proc/kmsg",
                                            "open /dev/null", "open its output file", "exec"};
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            pid_ = 0;
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            close(report[0]);
            close(report[1]);
            return false;
        }
        if (pid_ == 0) {
            close(report[0]);
            auto fail = [&](int step) {
                int code[2] = {step, errno};
                (void)!::write(report[1], code, sizeof code);
                _exit(127);
            };
            if (!kmsg_fifo.empty()) {
                if (unshare(CLONE_NEWNS) < 0)
                    fail(0);
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                    fail(1);
                if (mount(kmsg_fifo.c_str(), "/proc/kmsg", nullptr, MS_BIND, nullptr) < 0)
                    fail(2);
            }
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (in < 0)
                fail(3);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                fail(4);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(args[0], args.data());
            fail(5);
        }
        close(report[1]);
        int code[2] = {0, 0};
        ssize_t n;
        do
            n = read(report[0], code, sizeof code);
        while (n < 0 && errno == EINTR);
        close(report[0]);
        if (n != 0) {
            bool known = n == static_cast<ssize_t>(sizeof code) && code[0] >= 0 &&
                         code[0] < static_cast<int>(std::size(steps));
            ADD_FAILURE() << "cannot start " << program_ << ": " << (known ? steps[code[0]] : "?") << ": "
                          << std::strerror(code[1]);
            stop();
            return false;
        }
        // imklog opens /proc/kmsg, our FIFO, for reading: that lets our open
        // for writing through. Held until rsyslogd has stopped, so that it
        // never reads an end of the kernel log.
        if (!kmsg_fifo.empty()) {
            kmsg_fd_ = open_fifo_writer(kmsg_fifo);
            if (kmsg_fd_ < 0) {
                ADD_FAILURE() << "rsyslogd did not open the kernel log; its output:\n" << output();
                return false;
            }
        }
        bool up = wait_for([&] { return file_exists(socket()) || !running(); });
        if (!up || !running()) {
            ADD_FAILURE() << "rsyslogd did not come up; its output:\n" << output();
            return false;
        }
        return true;
    }

    // Writes text into the kernel log that imklog reads.
    [[nodiscard]] bool write_kmsg(const std::string &text)
    {
        return kmsg_fd_ >= 0 && ::write(kmsg_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            status_ = decode_status(status);
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL if it lingers; its exit status.
    int stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            status_ = wait_child(pid_, WAIT_MS);
            if (status_ < 0) {
                kill(pid_, SIGKILL);
                status_ = wait_child(pid_, WAIT_MS);
            }
            pid_ = 0;
        }
        if (kmsg_fd_ >= 0) {
            close(kmsg_fd_);
            kmsg_fd_ = -1;
        }
        return status_;
    }

private:
    std::string program_;
    std::string dir_;
    pid_t pid_ = 0;
    int status_ = -1;
    int kmsg_fd_ = -1;   // our end of its kernel log
};

// The daemon in a mount namespace of our own, for the one test where /dev/log
// must be rsyslogd's socket rather than the harness's: /etc is an overlay
// holding the given ringwatch.conf, the pid file's directory is <dir>/run,
// and /dev/log is the given socket. A helper process (our child, a child
// subreaper and the leader of a process group of its own) sets it up, starts
// ringwatch in <dir> with output into <dir>/stdout and <dir>/stderr, reaps the
// forked daemon and exits with the daemon's status.
class namespace_daemon {
public:
    namespace_daemon() = default;
    ~namespace_daemon() { stop(); }
    namespace_daemon(const namespace_daemon &) = delete;
    namespace_daemon &operator=(const namespace_daemon &) = delete;

    [[nodiscard]] bool start(const std::string &dir, const std::vector<std::string> &argv,
                             const std::string &config, const std::string &log_socket)
    {
        std::string ns = dir + "/ns-rsyslog";
        for (const char *sub : {"", "/etc", "/etc.work", "/dev", "/dev.work"})
            make_dir(ns + sub);
        make_dir(dir + "/run");
        std::string conf_dir = dirname_of(config_path);
        if (!write_file(ns + "/etc/" + std::filesystem::path(config_path).filename().string(), config)) {
            ADD_FAILURE() << "cannot write the configuration into " << ns;
            return false;
        }
        std::string etc_options = "lowerdir=" + conf_dir + ",upperdir=" + ns + "/etc,workdir=" + ns + "/etc.work";
        std::string dev_options = "lowerdir=/dev,upperdir=" + ns + "/dev,workdir=" + ns + "/dev.work";
        std::string run_source = dir + "/run";
        std::string run_target = dirname_of(pid_path);
        std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
        std::vector<char *> args = exec_args(argv);

        int report[2];
        if (pipe2(report, O_CLOEXEC) < 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return false;
        }
        std::fflush(nullptr);
        pid_t h = fork();
        if (h < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            close(report[0]);
            close(report[1]);
            return false;
        }
        if (h == 0) {
            close(report[0]);
            int w = report[1];
            auto fail = [&](const char *what, const std::string &arg) {
                char text[300];
                int n = std::snprintf(text, sizeof text, "%s %s: %s", what, arg.c_str(), std::strerror(errno));
                (void)!::write(w, text, static_cast<std::size_t>(n));
                _exit(125);
            };
            setpgid(0, 0);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            std::signal(SIGTERM, SIG_IGN);   // stop() ends the group; we reap what it leaves
            if (unshare(CLONE_NEWNS) < 0)
                fail("unshare", "CLONE_NEWNS");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                fail("make private", "/");
            if (mount("overlay", conf_dir.c_str(), "overlay", 0, etc_options.c_str()) < 0)
                fail("mount overlay on", conf_dir);
            if (mount(run_source.c_str(), run_target.c_str(), nullptr, MS_BIND, nullptr) < 0)
                fail("bind mount on", run_target);
            if (mount("overlay", "/dev", "overlay", 0, dev_options.c_str()) < 0)
                fail("mount overlay on", "/dev");
            if (unlink("/dev/log") < 0 && errno != ENOENT)
                fail("remove", "/dev/log");
            int fd = open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                fail("create", "/dev/log");
            close(fd);
            if (mount(log_socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) < 0)
                fail("bind mount on", "/dev/log");
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (in < 0 || out < 0 || err < 0)
                fail("open", "the output files");
            (void)!::write(w, "R", 1);
            pid_t started = fork();
            if (started < 0)
                _exit(125);
            if (started == 0) {
                std::signal(SIGTERM, SIG_DFL);
                std::signal(SIGPIPE, SIG_DFL);
                dup2(in, 0);
                dup2(out, 1);
                dup2(err, 2);
                if (chdir(dir.c_str()) < 0)
                    _exit(127);
                execv(args[0], args.data());
                _exit(127);
            }
            // The daemon is reparented to us once the started process exits;
            // the first child reaped after that one is the daemon.
            int daemon_status = -1, started_status = -1;
            for (;;) {
                int status;
                pid_t r = wait(&status);
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                if (r == started)
                    started_status = decode_status(status);
                else if (daemon_status < 0)
                    daemon_status = decode_status(status);
            }
            _exit(started_status != 0 ? 126 : daemon_status < 0 ? 125 : daemon_status);
        }
        close(report[1]);
        helper_ = h;
        char text[300] = "";
        ssize_t n;
        do
            n = read(report[0], text, sizeof text - 1);
        while (n < 0 && errno == EINTR);
        close(report[0]);
        if (n == 1 && text[0] == 'R')
            return true;
        text[n > 0 ? n : 0] = '\0';
        ADD_FAILURE() << "cannot set up the daemon's namespace: " << text;
        stop();
        return false;
    }

    // The daemon's exit status (126: the started process failed); -1 if
    // still running after the time-out.
    int wait_exit(int timeout_ms = WAIT_MS)
    {
        if (helper_ > 0) {
            status_ = wait_child(helper_, timeout_ms);
            if (status_ >= 0)
                helper_ = 0;
        }
        return status_;
    }

    // Ends the daemon and anything it runs, and reaps the helper.
    void stop()
    {
        if (helper_ <= 0)
            return;
        kill(-helper_, SIGTERM);
        if (wait_exit(WAIT_MS) < 0) {
            kill(-helper_, SIGKILL);
            wait_child(helper_, WAIT_MS);
            helper_ = 0;
        }
    }

private:
    pid_t helper_ = 0;
    int status_ = -1;
};

class rsyslog_test : public daemon_test {
protected:
    std::string rsyslogd;

    void SetUp() override
    {
        daemon_test::SetUp();
        if (IsSkipped())
            return;
        rsyslogd = find_program("rsyslogd");
        if (rsyslogd.empty())
            GTEST_SKIP() << "rsyslogd not installed (Debian package rsyslog)";
    }
};

// rsyslogd, configured with the shipped snippet, writes the kernel's call
// lines, read through imklog, into the monitor's FIFO in the four-field
// format, without the kernel's time stamp: the monitor reports, logs and
// answers them, and ends when rsyslogd goes away. Lines that others make look
// like the kernel's never become calls.
TEST_F(rsyslog_test, shipped_snippet_feeds_the_monitor)
{
    std::string logger = find_program("logger");
    if (logger.empty())
        GTEST_SKIP() << "logger not installed";

    daemon_run d;
    std::string logs = d.path("logs");
    make_dir(logs);
    std::string kmsg = d.path("kmsg");
    ASSERT_EQ(mkfifo(kmsg.c_str(), 0600), 0) << "mkfifo " << kmsg << ": " << std::strerror(errno);

    // The snippet as shipped, with the test's FIFO in its ompipe action.
    std::string snippet = read_file(snippet_path);
    ASSERT_FALSE(snippet.empty()) << "cannot read " << snippet_path;
    const std::regex pipe_param(R"re(pipe="[^"]*")re");
    ASSERT_EQ(std::distance(std::sregex_iterator(snippet.begin(), snippet.end(), pipe_param), std::sregex_iterator()), 1)
        << "the snippet should write into one FIFO:\n" << snippet;
    std::string snippet_copy = d.path("rsyslog-ringwatch.conf");
    ASSERT_TRUE(write_file(snippet_copy, std::regex_replace(snippet, pipe_param, "pipe=\"" + d.fifo + "\"")));

    // The order of a boot: the monitor waits in its open of the FIFO until
    // rsyslogd opens it, which rsyslogd does at the first message for it.
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args));
    ASSERT_EQ(d.parent_status, 0);
    rsyslogd_run rs(rsyslogd, d.dir);
    ASSERT_TRUE(rs.start("include(file=\"" + snippet_copy + "\")\n", kmsg));
    // The note the service unit logs before it starts the monitor.
    ASSERT_EQ(run_program({logger, "--socket", rs.socket(), "-t", "ringwatch-fifo", "opening " + d.fifo}), 0);
    ASSERT_TRUE(wait_listening(d.port)) << "rsyslogd did not open the FIFO; its output:\n" << rs.output();

    // Lines that must not pass for calls: a user's line tagged "kernel"
    // (logger sends it as user.info, -p kern.info notwithstanding), a line
    // under the note's tag, which reaches the FIFO but is no kernel line, a
    // user's datagram with facility kern and tag "kernel", and a line that
    // user space wrote into the kernel log (the kernel gives it facility user).
    ASSERT_EQ(run_program({logger, "--socket", rs.socket(), "-p", "kern.info", "-t", "kernel",
                           "isdn_net: call from 399,1,0 -> 45"}),
              0);
    ASSERT_EQ(run_program({logger, "--socket", rs.socket(), "-t", "ringwatch-fifo",
                           "kernel: isdn_net: call from 398,1,0 -> 45"}),
              0);
    ASSERT_TRUE(send_kernel_message(rs.socket(), "isdn_net: call from 397,1,0 -> 45"));
    ASSERT_TRUE(rs.write_kmsg("<14>isdn_net: call from 396,1,0 -> 45\n"));
    // The kernel's own lines, as /proc/kmsg gives them: without and with the
    // time stamp of a kernel that stamps its messages.
    ASSERT_TRUE(rs.write_kmsg("<6>isdn_net: call from 301,1,0 -> 45\n"));
    ASSERT_TRUE(rs.write_kmsg("<6>[   12.345678] isdn_net: call from 302,1,0 -> 45\n"));

    std::string general = logs + "/ringwatch.log";
    const std::string logged = "YYYY/MM/DD HH:MM:SS 0301 45\nYYYY/MM/DD HH:MM:SS 0302 45\n";
    EXPECT_TRUE(wait_for([&] { return mask_timestamps(read_file(general)).size() >= logged.size(); }));
    EXPECT_EQ(mask_timestamps(read_file(general)), logged);
    query_result q = query(d.port);
    EXPECT_TRUE(q.closed);
    EXPECT_EQ(mask_timestamps(q.data), "YYYY/MM/DD HH:MM:SS 0302 45\r\n");

    // rsyslogd going away closes the FIFO's only writer; what it held for
    // the FIFO is written first, so every line above has been read by then.
    EXPECT_EQ(rs.stop(), 0);
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(mask_timestamps(d.out()),
              "ringwatch: incoming call: YYYY/MM/DD HH:MM:SS 0301 -> 45\n"
              "ringwatch: incoming call: YYYY/MM/DD HH:MM:SS 0302 -> 45\n");
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
    EXPECT_EQ(rs.output(), "") << "rsyslogd complained about its configuration";
}

// With -log-to-syslog the monitor's own messages reach rsyslogd through
// /dev/log, with its identity, its pid, facility user and their priorities.
TEST_F(rsyslog_test, monitor_messages_reach_rsyslogd)
{
    daemon_run d;   // its directory, FIFO and port; the daemon is started below
    std::string logs = d.path("logs");
    make_dir(logs);
    std::string messages = d.path("messages");

    rsyslogd_run rs(rsyslogd, d.dir);
    ASSERT_TRUE(rs.start(
        "template(name=\"priority\" type=\"string\" string=\"%pri% %syslogfacility-text% %syslogseverity-text% "
        "%syslogtag%%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\\n\")\n"
        "if $programname == \"ringwatch\" then action(type=\"omfile\" file=\"" + messages +
        "\" template=\"priority\")\n"));

    namespace_daemon nd;
    ASSERT_TRUE(nd.start(d.dir,
                         {RINGWATCH_BIN, "-syslog-fifo", d.fifo, "-port", std::to_string(d.port), "-log-to-syslog", logs},
                         "bogus line\nexec 45 * true\n", rs.socket()));
    int writer = open_fifo_writer(d.fifo);
    ASSERT_GE(writer, 0) << "the daemon did not open its FIFO; stderr: " << read_file(d.path("stderr"));
    std::string pid_text;
    EXPECT_TRUE(wait_for([&] {
        pid_text = read_file(d.path("run/") + std::filesystem::path(pid_path).filename().string());
        return !pid_text.empty() && pid_text.back() == '\n';
    }));
    std::string line = sim_lines({"-syslog", "301:45"});
    EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(writer);
    EXPECT_EQ(nd.wait_exit(), 1);

    std::string tag = "ringwatch[" + pid_text.substr(0, pid_text.size() - 1) + "]:";
    const std::string expected = "12 user warning " + tag + " unknown command: bogus line\n"
                                 "14 user info " + tag + " incoming call: YYYY/MM/DD HH:MM:SS 0301 -> 45\n"
                                 "14 user info " + tag + " executing 'true'\n"
                                 "11 user err " + tag + " unexpected EOF\n";
    EXPECT_TRUE(wait_for([&] { return read_file(messages).find("unexpected EOF") != std::string::npos; }));
    EXPECT_EQ(mask_timestamps(read_file(messages)), expected);
    EXPECT_EQ(read_file(d.path("stdout")), "");
    EXPECT_EQ(read_file(d.path("stderr")), "ringwatch: unexpected EOF\n");
    EXPECT_EQ(rs.stop(), 0);
    EXPECT_EQ(rs.output(), "");
}

}   // namespace
