// monitor.h - the monitor under measurement, in a private mount namespace
// set up by the harness (namespaces.h): started with its FIFO open, fed,
// and timed to its exit.
#pragma once

#include <string>

#include <sys/types.h>

struct monitor {
    pid_t pid = 0;       // the daemon, reparented to us (we are a subreaper)
    pid_t holder = 0;    // our child that holds the daemon's namespace
    int hold_fd = -1;    // its end lets the holder go
    int writer = -1;     // our end of its FIFO
    int port = 0;
    std::string dir;     // the run's directory
    std::string fifo;
    int status = -1;     // the daemon's exit status
    double cpu = 0;      // and the CPU time it used
};

// A free port, reserved as the end-to-end tests reserve theirs (ports.h), so
// a parallel test run never picks the same one; its lock stays with the process.
int bench_port();

// Starts the monitor with this configuration file and, if given, a log
// directory; returns once it waits in its loop with the FIFO open.
monitor start_monitor(const std::string &config, const std::string &log_dir_arg = "");
// Closes the FIFO and waits for the monitor's end: the end of a measured time.
void finish_monitor(monitor *m);
// Lets the namespace go, and checks that the monitor ended at the end of its
// source and said nothing else.
void release_monitor(monitor *m);

struct stream_result {
    double seconds = 0;
    double cpu = 0;
    long peak_kib = -1;
};

// Feeds the whole stream and waits for the monitor to end: the time from the
// first write to its exit.
stream_result run_monitor_stream(const std::string &config, const std::string &stream,
                                 const std::string &log_dir_arg = "");
