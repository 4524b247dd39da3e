// figures.h - what the soak run counts, printed at its end.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct figures {
    std::atomic<long> lines_fed {0};
    std::atomic<long> calls_accepted {0};    // by the rules, worked out from the input
    std::atomic<long> calls_logged {0};      // found in each of their files, once, in order
    std::atomic<long> calls_in_faults {0};   // accepted while a fault kept them from their files
    std::atomic<long> calls_lost {0};        // missing outside the injected faults
    std::atomic<long> calls_doubled {0};     // a call or a repeat in a file once too often
    std::atomic<long> repeats {0};
    std::atomic<long> queries_answered {0};  // connections the monitor closed, with or without a call
    std::atomic<long> queries_with_call {0};
    std::atomic<long> faults {0};
    std::mutex lock;
    std::map<std::string, long> fault_kinds;
    std::vector<std::string> notes;
};
extern figures fig;

// Counts n faults of this kind.
void count_fault(const std::string &kind, long n = 1);
// A line for the end of the figures.
void note(const std::string &text);
void print_figures(bool long_mode, unsigned load_seed);
