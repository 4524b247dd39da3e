// monitor.h - the monitor under measurement, started and stopped by the
// harness (daemon_run.h, a measured run in a private mount namespace):
// started with its FIFO open, fed, and timed to its exit.
#pragma once

#include <string>

#include "daemon_run.h"

struct monitor {
    daemon_run run;    // its directory, FIFO, port and pid; its CPU time and end
    int writer = -1;   // our end of its FIFO, blocking: fed as the limits are
    int status = -1;   // the daemon's exit status
};

// Starts the monitor with this configuration file and, if given, a log
// directory; returns once it waits in its loop with the FIFO open.
void start_monitor(monitor *m, const std::string &config, const std::string &log_dir_arg = "");
// Closes the FIFO and waits for the monitor's end: the end of a measured
// time is m->run.daemon_reaped.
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
