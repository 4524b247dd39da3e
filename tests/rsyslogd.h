// rsyslogd.h - a real rsyslogd of the test's own, and the helpers around it,
// for the tests that run the monitor together with the system logger.
//
// Every rsyslogd here is our own: its configuration, imuxsock socket, work
// directory and pid file live in the test's directory, it reads no system
// socket, and it is stopped by its pid when the test ends. One that reads a
// kernel log reads a FIFO of the test's, bound over /proc/kmsg in a mount
// namespace of its own.
#pragma once

#include "command.h"   // find_program: rsyslogd is not in every PATH
#include "harness.h"
#include "util.h"

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

// Reaps child within timeout_ms; its status as decode_status, -1 if it still runs.
int wait_child(pid_t child, int timeout_ms);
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
    [[nodiscard]] bool start(const std::string &rules, const std::string &kmsg_fifo = "");

    // Writes text into the kernel log that imklog reads.
    [[nodiscard]] bool write_kmsg(const std::string &text)
    {
        return kmsg_fd_ >= 0 && ::write(kmsg_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    bool hup() { return pid_ > 0 && kill(pid_, SIGHUP) == 0; }

    bool running();

    // SIGTERM, then SIGKILL if it lingers; its exit status.
    int stop();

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
