// limit_runs.h - the limits the monitor is measured against: each a child
// process doing the least the monitor's work can cost, fed and timed as the
// monitor is.
#pragma once

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "bench.h"

struct reader_result {
    double seconds = 0;       // first write to the reader's exit
    double cpu = 0;           // the CPU time it used
    double log_seconds = 0;   // of which in the log writes
};

// The physical limit of reading a stream one byte per read(): a child that
// does nothing else, fed exactly as the monitor is. With a log path it also
// appends a log line to that file for every line it read, as the monitor
// does (open, write, fsync, close): the limit of the design with a call log.
reader_result run_byte_reader(const std::string &stream, const std::string &log_path = "",
                              const std::string &log_line = "");

// Runs work in a child process, timed as the monitor is: from the moment
// the child is told to start to the moment its exit is seen. (The same loop
// run in this process comes out some 15% faster on a VM, from where its
// wake-ups land; a child is what the monitor and the reader are.)
template <typename F>
double run_in_child(F work, double *cpu)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) < 0)
        die_errno("pipe");
    pid_t child = fork_or_die();
    if (child == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(1);
        _exit(work() ? 0 : 1);
    }
    close(go[0]);
    auto t0 = clock_type::now();
    write_all(go[1], "g", 1);
    int status = wait_status(child, cpu);
    double s = seconds_since(t0);
    close(go[1]);
    if (status != 0)
        die("a limit loop failed");
    return s;
}

// What each log write of the monitor costs at the least.
double run_log_loop(const std::string &dir, const std::string &line, long count, double *cpu);
double run_system_loop(long count);

// The least a query server can do: blocking accept, one write, close. Runs
// in a child until it is killed.
pid_t start_minimal_server(int port, const std::string &reply);
