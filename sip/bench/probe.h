// probe.h - what the benchmark measures: when sipp sent each INVITE (from
// its log), when each call first appeared in the monitor's query reply (a
// client asking again and again), and the percentiles of the difference.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Microseconds of the real-time clock (sipp's gettimeofday uses the same).
long long now_us();

// "SECONDS MICROSECONDS CALLER" lines of numbered_calls.xml's log: the time
// each caller's INVITE was sent.
std::map<std::string, long long> sent_times(const std::string &log_path);

// Asks 127.0.0.1:port every interval_us and keeps the first time each
// caller was in the reply ("YYYY/MM/DD HH:MM:SS CALLER CALLED").
class query_probe {
public:
    void start(int port, int interval_us);
    void stop();
    std::map<std::string, long long> first_seen;   // read after stop()
    std::atomic<long> seen {0};                    // its size, to read while it runs
    std::atomic<bool> seen_last {false};           // last_caller has been in a reply
    std::string last_caller;                       // set before start()
    long queries = 0;
    long failed = 0;

private:
    void run(int port, int interval_us);
    std::thread thread_;
    std::atomic<bool> stopping_ {false};
};

// The p-th percentile (0..100) of the values, nearest rank; 0 if none.
double percentile(std::vector<double> values, double p);
