// bench.h - what every part of ringwatch_bench shares: its sizes, its
// errors, feeding a stream, and a process's exit and CPU time. Waits and
// time come from the harness (helpers.h).
#pragma once

#include <string>

#include <sys/types.h>

#include "helpers.h"
#include "ringwatch.h"

constexpr int BLOCKS = 10;             // turns of the monitor and its limit
constexpr int START_TIMEOUT_MS = 5000;
constexpr int CONCURRENT_CLIENTS = 8;
constexpr int MINIMAL_BACKLOG = LISTEN_BACKLOG;   // the monitor's backlog, for a fair comparison
constexpr std::size_t WRITE_CHUNK = 64 * 1024;

// Base sizes of the workloads, multiplied by the scale.
constexpr long SPINE_LINES = 200000;   // non-call lines
constexpr long SPINE_CALLS = 100000;   // accepted calls, no log directory
constexpr long LOG_CALLS = 2000;       // each costs an fsync()
constexpr int LOG_BLOCKS = 20;         // more turns where the flush makes the cost jump
constexpr long EXEC_CALLS = 1000;      // each costs a shell
constexpr double QUERY_SECONDS = 3.0;  // per server, sequential and concurrent each

using clock_type = steady;

extern std::string root_dir;   // this run's directory under /tmp

[[noreturn]] void die(const std::string &what);
[[noreturn]] void die_errno(const std::string &what);
void make_dir_or_die(const std::string &path);
long count_lines(const std::string &text);
void write_all(int fd, const char *p, std::size_t n);
// The stream goes in in chunks, as a system logger's writes would.
void feed(int fd, const std::string &stream);
// A free port, reserved as the end-to-end tests reserve theirs (ports.h), so
// a parallel test run never picks the same one; its lock stays with the process.
int bench_port();
// Forks, with this process's output flushed first.
pid_t fork_or_die();
// Reaps a child; with cpu, also gives the user and system CPU time it used.
int wait_status(pid_t pid, double *cpu = nullptr);
// Opens a FIFO for writing once its reader has opened it.
int open_writer_or_die(const std::string &path);
// User and system CPU time a process has used so far, in seconds.
double cpu_seconds(pid_t pid);
