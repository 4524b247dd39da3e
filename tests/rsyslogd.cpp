// rsyslogd.cpp - helpers for the tests with a real rsyslogd.

#include "rsyslogd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <regex>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

// Runs a real rsyslogd and the FIFO's holder as children of the test, and imitates log messages
// sent to rsyslogd's socket. The rules a test passes to rsyslogd_run::start() usually include the
// text snippet_for() makes from the shipped snippet, while fifo_holder takes its command from the
// shipped unit. Both classes keep the child in pid_, where 0 means none, and end it through
// wait_child(), first with SIGTERM and then with SIGKILL. Failures to start are reported as test
// failures as well as by the returned value.
extern char **environ;

// Polls with WNOHANG instead of blocking, so a child that hangs costs at most the time-out. A
// return of -1 means that the child has not been reaped and its pid is still valid, which lets
// callers send SIGKILL and wait again.
int wait_child(pid_t child, int timeout_ms)
{
    bool reaped = false;
    int status = 0;
    wait_for(
        [&] {
            pid_t r = waitpid(child, &status, WNOHANG);
            // waitpid() gives 0 while the child runs. An error other than EINTR ends the polling
            // too, since asking again would not help.
            reaped = r == child || (r < 0 && errno != EINTR);
            return reaped;
        },
        timeout_ms);
    return reaped ? decode_status(status) : -1;
}

// True only if the whole text went out as one datagram; a missing socket or one that nobody reads
// gives false.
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
    // "<6>" is facility kern (0 * 8) plus severity info (6), so the line reads like "<6>Jan  5
    // 10:00:00 kernel: text".
    return send_datagram(socket_path, "<6>" + std::string(stamp) + " kernel: " + text);
}


// Returns the shipped snippet with its pipe="..." parameter pointing at the given FIFO, or an
// empty string after a test failure.
std::string snippet_for(const std::string &fifo)
{
    // Found from this source's own path: /src/tests/rsyslogd.cpp leads to
    // /src/packaging/rsyslog-ringwatch.conf.
    static const std::string path =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging" / "rsyslog-ringwatch.conf")
            .string();
    std::string snippet = read_file(path);
    const std::regex pipe_param(R"re(pipe="[^"]*")re");
    std::ptrdiff_t pipes = std::distance(std::sregex_iterator(snippet.begin(), snippet.end(), pipe_param),
                                         std::sregex_iterator());
    // With no match the test would run without its FIFO, and with two both actions would write
    // into the same one.
    if (pipes != 1) {
        ADD_FAILURE() << "the snippet " << path << " should write into one FIFO:\n" << snippet;
        return "";
    }
    return std::regex_replace(snippet, pipe_param, "pipe=\"" + fifo + "\"");
}

// Returns true once the socket exists and rsyslogd still runs. With a kmsg_fifo, rsyslogd reads
// that FIFO as its kernel log; without one, imklog is not loaded at all.
bool rsyslogd_run::start(const std::string &rules, const std::string &kmsg_fifo)
{
    make_dir(dir_ + "/rsyslog.work");
    std::string conf = dir_ + "/rsyslog.conf";
    // The system's own log socket is left alone: the only imuxsock input is the socket in the
    // test's directory.
    std::string text = "global(workDirectory=\"" + dir_ + "/rsyslog.work\" net.enableDNS=\"off\")\n"
                       "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                       "input(type=\"imuxsock\" Socket=\"" + socket() + "\")\n";
    // Lets lines of other facilities through imklog, such as "<14>" (user, 1 * 8 + 6), so that it
    // is the rules under test that must turn them away.
    if (!kmsg_fifo.empty())
        text += "module(load=\"imklog\" permitnonkernelfacility=\"on\")\n";
    text += rules;
    if (!write_file(conf, text)) {
        ADD_FAILURE() << "cannot write " << conf;
        return false;
    }
    std::string out = dir_ + "/rsyslogd.out";
    std::string pidfile = dir_ + "/rsyslogd.pid";
    // -n keeps rsyslogd in the foreground, so pid_ stays the pid of the daemon itself.
    std::vector<std::string> argv = {program_, "-n", "-f", conf, "-i", pidfile};
    std::vector<char *> args = exec_args(argv);

    // The child reports a failed step before its exec through this pipe
    // (the step's number and errno); the exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    // Indexed by the number given to fail(), so the order here must match the calls in the child.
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
        // The bind mount over /proc/kmsg must be seen by this child alone: it gets its own mount
        // namespace first, and making / private stops the mount from spreading back to the host's.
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
        // The copies made by dup2() lack the close-on-exec flag and survive the exec, while the
        // originals close.
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(args[0], args.data());
        fail(5);
    }
    // Our copy of the write end has to go first, or the read below would never see the end of the
    // pipe.
    close(report[1]);
    int code[2] = {0, 0};
    ssize_t n;
    do
        n = read(report[0], code, sizeof code);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    // End of file (0) means that the exec succeeded. Otherwise a full report names the step, and a
    // short or failed read shows "?".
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
    // Also ends when rsyslogd exits early, so a rejected start doesn't use up the time-out.
    bool up = wait_for([&] { return file_exists(socket()) || !running(); });
    if (!up || !running()) {
        ADD_FAILURE() << "rsyslogd did not come up; its output:\n" << output();
        return false;
    }
    return true;
}

// Reaps an rsyslogd that has exited: pid_ becomes 0, so that stop() won't signal a pid no longer
// ours, and the status is kept for stop() to return.
bool rsyslogd_run::running()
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

// Returns the decoded exit status, or the one already kept if rsyslogd has ended before. The
// kernel log's write end is closed only after the process is gone.
int rsyslogd_run::stop()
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

// Runs the unit's ExecStart command with the test's FIFO and the built helper in place of the
// installed paths, and returns true once the child holds the FIFO open.
bool fifo_holder::start(const std::string &fifo)
{
    static const std::string unit_path =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging" / "ringwatch-fifo.service")
            .string();
    const std::string shipped_fifo = "/run/ringwatch/kmsg.fifo";
    std::string unit = read_file(unit_path), command;
    std::smatch m;
    // Matches the key only at the start of a line and takes the rest of that line as the command.
    if (std::regex_search(unit, m, std::regex("(^|\n)ExecStart=([^\n]*)")))
        command = m[2].str();
    for (auto [from, to] : {std::pair<std::string, std::string> {shipped_fifo, fifo},
                            {"/usr/libexec/ringwatch/ringwatch-fifo", RINGWATCH_FIFO_BIN}})
        for (std::size_t at; (at = command.find(from)) != std::string::npos;)
            command.replace(at, from.size(), to);
    if (command.empty() || command.find(fifo) == std::string::npos) {
        ADD_FAILURE() << "no ExecStart on " << shipped_fifo << " in " << unit_path;
        return false;
    }
    // Without the exec, pid_ could be the shell's, and both the descriptor check and stop()'s
    // signals would miss the holder.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec " + command};   // the holder is our own child
    std::vector<char *> args = exec_args(argv);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = 0;
        ADD_FAILURE() << "cannot run " << command;
        return false;
    }
    // Its descriptors show when the shell has opened the FIFO.
    if (!file_exists(fifo)) {
        ADD_FAILURE() << "no FIFO " << fifo;
        return false;
    }
    // If this times out, pid_ stays set, so stop() can still end the process.
    bool held = wait_for([&] { return holds_open(pid_, fifo); });
    if (!held)
        ADD_FAILURE() << "the holder did not open " << fifo << ": " << command;
    return held;
}

// Returns only after the child is reaped or the time-outs have passed, so a test may then expect
// the holder's end of the FIFO to be closed.
void fifo_holder::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (wait_child(pid_, WAIT_MS) < 0) {
        kill(pid_, SIGKILL);
        wait_child(pid_, WAIT_MS);
    }
    pid_ = 0;
}
