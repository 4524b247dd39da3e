// run.h - one run of the benchmark: N calls at one rate to ringwatch-sip
// and, at the same time and rate through the same kamailio, N calls to the
// reference phone; what each did, call by call.
#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

// Set by the signal handler: the run stops, and every process with it.
extern volatile std::sig_atomic_t stop_signal;

// ringwatch-sip at one moment of the run.
struct feed_sample {
    long calls;    // reported so far
    long rss_kb;
    long cpu_ms;
};

// What one sipp caller's calls did.
struct caller_figures {
    long placed = 0;                     // INVITEs sent
    long rang = 0;                       // calls that got their 180
    long timed_out = 0;                  // ended without an answer
    std::map<std::string, long> refused; // answers other than 180, by status line
    int status = -1;                     // sipp's exit status
    std::vector<double> ring_ms;         // INVITE sent -> 180 received, every call that rang
};

struct run_figures {
    long requested = 0;
    int rate = 0;
    caller_figures feed;              // the calls to ringwatch-sip
    caller_figures phone;             // the calls to the reference phone
    long reported = 0;                // the feed's calls in the monitor's call log
    long repeated = 0;                // lines of a call logged before
    std::vector<double> line_ms;      // INVITE sent -> its line in the call log, every call
    std::vector<double> feed_wire_ms; // INVITE in -> 180 out at ringwatch-sip's port, on lo
    std::vector<double> phone_wire_ms;// the same at the phone's port
    long wire_dropped = 0;            // packets the capture missed
    bool wire = false;                // captured (the capture's copy of each packet costs the
                                      // sending process CPU time, so it is asked for apart)
    std::string wire_missing;         // why there is no capture
    long feed_cpu_ms = -1;            // CPU time over the calls
    long phone_cpu_ms = -1;
    long rss_start_kb = -1;           // ringwatch-sip's resident memory before the calls,
    long rss_10k_kb = -1;             // once 10,000 calls were reported (-1: fewer),
    long rss_end_kb = -1;             // after the last,
    long rss_max_kb = -1;             // and at its most
    std::vector<feed_sample> steps;   // once 10,000, 20,000 ... calls were reported
    int kamailio_shm_mb = 0;          // given to kamailio
    long kamailio_shm_used_kb = -1;   // at its most used
    std::string feed_dropped;         // what ringwatch-sip said about lines it dropped
    std::string failure;              // why the run could not be made; empty if it was
};

// With wire, each side's own INVITE -> 180 from a capture on lo as well.
run_figures run_at(long calls, int rate, bool wire);
