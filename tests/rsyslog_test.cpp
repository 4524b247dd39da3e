// rsyslog_test.cpp - the monitor together with a real rsyslogd: fed through
// its FIFO by the rsyslog snippet we ship, and writing its own messages into
// rsyslog with -log-to-syslog.
//
// The rsyslogd runs, the holder of the FIFO and their helpers are in
// rsyslogd.h.

#include "rsyslogd.h"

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

using rsyslog_test = rsyslogd_test;

// rsyslogd, configured with the shipped snippet, writes the kernel's call
// lines, read through imklog, into the monitor's FIFO in the four-field
// format, without the kernel's time stamp: the monitor reports, logs and
// answers them. Lines that others make look like the kernel's never become
// calls. The monitor ends when its source really ends: rsyslogd and the
// holder have both let go of the FIFO.
TEST_F(rsyslog_test, shipped_snippet_feeds_the_monitor)
{
    std::string logger = find_program("logger");
    if (logger.empty())
        GTEST_SKIP() << "logger is not installed (package bsdutils)";

    daemon_run d;
    std::string logs = d.path("logs");
    make_dir(logs);
    std::string kmsg = d.path("kmsg");
    ASSERT_EQ(mkfifo(kmsg.c_str(), 0600), 0) << "mkfifo " << kmsg << ": " << std::strerror(errno);
    std::string snippet = snippet_for(d.fifo);
    ASSERT_FALSE(snippet.empty());
    std::string snippet_copy = d.path("rsyslog-ringwatch.conf");
    ASSERT_TRUE(write_file(snippet_copy, snippet));

    // The order of a boot: the holder, the monitor, then rsyslogd.
    fifo_holder holder;
    ASSERT_TRUE(holder.start(d.fifo));
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args));
    ASSERT_EQ(d.parent_status, 0);
    ASSERT_TRUE(wait_listening(d.port)) << d.err();
    rsyslogd_run rs(rsyslogd, d.dir);
    ASSERT_TRUE(rs.start("include(file=\"" + snippet_copy + "\")\n", kmsg));

    // Lines that must not pass for calls: a user's line tagged "kernel"
    // (logger sends it as user.info, -p kern.info notwithstanding), a user's
    // datagram with facility kern and tag "kernel", a line that user space
    // wrote into the kernel log (the kernel gives it facility user), and a
    // kernel line that only mentions a call.
    ASSERT_EQ(run_program({logger, "--socket", rs.socket(), "-p", "kern.info", "-t", "kernel",
                           "isdn_net: call from 399,1,0 -> 45"},
                          d.dir)
                  .status,
              0);
    ASSERT_TRUE(send_kernel_message(rs.socket(), "isdn_net: call from 397,1,0 -> 45"));
    ASSERT_TRUE(rs.write_kmsg("<14>isdn_net: call from 396,1,0 -> 45\n"));
    ASSERT_TRUE(rs.write_kmsg("<6>usb 1-1: isdn_net: call from 395,1,0 -> 45\n"));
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

    // rsyslogd's going away leaves the monitor serving: an end of the
    // source would be seen in the same pass, before the client.
    EXPECT_EQ(rs.stop(), 0);
    EXPECT_EQ(mask_timestamps(query(d.port).data), "YYYY/MM/DD HH:MM:SS 0302 45\r\n") << d.err();
    holder.stop();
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
