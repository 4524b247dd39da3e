// call_log.h - the monitor's call log followed as it is written: when each
// call's line first appeared, by its caller number, so that every call is
// timed against the INVITE that made it (each call of the run has a caller
// of its own).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

// Microseconds of the real-time clock (sipp's gettimeofday reads the same one).
long long now_us();

class call_log_follower {
public:
    ~call_log_follower();
    // Follows dir/name ("YYYY/MM/DD HH:MM:SS CALLER CALLED" lines), which
    // need not exist yet. False if dir cannot be watched.
    [[nodiscard]] bool start(const std::string &dir, const std::string &name);
    // Reads what is left of the file, then stops.
    void stop();

    // Read after stop():
    std::map<std::string, long long> first_seen;   // caller -> when its line was read
    long repeated = 0;                             // lines of a caller seen before
    long malformed = 0;
    std::atomic<long> lines {0};                   // read while it runs

private:
    void run();
    void read_new();
    std::string path_;
    int inotify_ = -1;
    long long offset_ = 0;
    std::string partial_;   // a line still being written
    std::thread thread_;
    std::atomic<bool> stopping_ {false};
};
