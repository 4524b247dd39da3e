// peers.h - the processes of the SIP benchmark: the monitor in a private
// mount namespace, kamailio, ringwatch-sip and sipp, each started in the
// run's directory and stopped by its pid.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// The test account and password of sip/tests/kamailio.cfg's registrar.
constexpr const char *BENCH_ACCOUNT = "4930123456";
constexpr const char *BENCH_PASSWORD = "rw-bench-secret";

[[noreturn]] void die(const std::string &why);
bool wait_until(const std::function<bool()> &done, int timeout_ms);
void write_file(const std::string &path, const std::string &text, int mode = 0644);

// Starts argv in dir with standard output and error into files; with
// own_group it leads a process group, which stop() kills at the end.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
            const std::string &err, bool own_group = false);
// sig, then SIGKILL after timeout_ms; reaps it (we are its parent or its
// subreaper). Returns its exit status, 128 + signal if it was killed.
int stop(pid_t pid, int sig, int timeout_ms, bool group = false);
int wait_exit(pid_t pid);

// A port free for UDP and TCP, reserved for this process.
int free_sip_port();

// The monitor: -syslog-fifo FIFO -port PORT, no log directory, no rules
// (an empty configuration in an overlay over the configuration's
// directory), its pid file in dir/run, standard output in dir/monitor.out.
// Returns the daemon's pid once it serves its port.
pid_t start_monitor(const std::string &dir, const std::string &fifo, int port);

// kamailio with sip/tests/kamailio.cfg on 127.0.0.1:port; returns once it listens.
pid_t start_kamailio(const std::string &dir, int port);
// The number of contacts registered at it.
int kamailio_contacts(const std::string &dir);

// ringwatch-sip registered at kamailio, writing into fifo.
pid_t start_feed(const std::string &dir, int kamailio_port, const std::string &fifo);
