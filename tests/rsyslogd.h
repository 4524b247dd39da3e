// rsyslogd.h - a real rsyslogd of the test's own, and the helpers around it,
// for the tests that run the monitor together with the system logger.
//
// Every rsyslogd here is our own: its configuration, imuxsock socket, work
// directory and pid file live in the test's directory, it reads no system
// socket, and it is stopped by its pid when the test ends. One that reads a
// kernel log reads a FIFO of the test's, bound over /proc/kmsg in a mount
// namespace of its own.
#pragma once

#include "harness.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Reaps child within timeout_ms; its status as decode_status, -1 if it still runs.
int wait_child(pid_t child, int timeout_ms);
// The program in PATH or in an sbin directory (rsyslogd is not in every PATH).
std::string find_program(const std::string &name);
// Runs argv to its end with standard input and output from and to /dev/null
// (standard error stays the test's); its exit status, -1 if it cannot run.
int run_program(const std::vector<std::string> &argv, int timeout_ms = WAIT_MS);
// One syslog datagram into a unix socket, as syslog(3) sends it.
bool send_datagram(const std::string &socket_path, const std::string &text);
// A user's imitation of a kernel message: facility kern, tag "kernel", sent
// to the socket as any program can.
bool send_kernel_message(const std::string &socket_path, const std::string &text);
// The shipped rsyslog snippet with its FIFO replaced by fifo; empty (and a
// test failure) if it cannot be read or names no single FIFO.
std::string snippet_for(const std::string &fifo);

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

    pid_t pid() const { return pid_; }
    bool hup() { return pid_ > 0 && kill(pid_, SIGHUP) == 0; }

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


// Fixture for tests with a real rsyslogd: skips them where namespaces
// cannot be used or rsyslogd is not installed.
class rsyslogd_test : public daemon_test {
protected:
    std::string rsyslogd;   // its path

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

// The FIFO holder of ringwatch-fifo.service, run as the unit runs it but on
// the test's FIFO: the unit's ExecStart command line through /bin/sh, with
// the shipped paths of the FIFO and of the holder replaced by the test's. Stopped by its pid when the guard goes.
class fifo_holder {
public:
    fifo_holder() = default;
    ~fifo_holder() { stop(); }
    fifo_holder(const fifo_holder &) = delete;
    fifo_holder &operator=(const fifo_holder &) = delete;

    // True once the holder has the FIFO open (a blocking open for reading
    // then returns at once).
    [[nodiscard]] bool start(const std::string &fifo);
    void stop();

private:
    pid_t pid_ = 0;
};
