// figures.cpp - what the soak run counts (figures.h).

#include "figures.h"

#include <cstdio>

// The one set of counters for the whole run. Plain counts are atomic and need no lock; fault_kinds
// and notes may be changed only with fig.lock held.
figures fig;

void count_fault(const std::string &kind, long n)
{
    // The total is atomic and is raised before the lock is taken; the map is not, so its entry
    // waits for the lock. A kind seen for the first time starts at 0.
    fig.faults += n;
    std::lock_guard<std::mutex> g(fig.lock);
    fig.fault_kinds[kind] += n;
}

void note(const std::string &text)
{
    std::lock_guard<std::mutex> g(fig.lock);
    fig.notes.push_back(text);
}

// Reads fault_kinds and notes without the lock, so it must run when no other thread can still add
// to them.
void print_figures(bool long_mode, unsigned load_seed)
{
    std::printf("\nringwatch soak figures (%s run, seed %u)\n", long_mode ? "long" : "short", load_seed);
    std::printf("  lines fed                          %ld\n", fig.lines_fed.load());
    std::printf("  calls accepted                     %ld\n", fig.calls_accepted.load());
    std::printf("  calls logged                       %ld\n", fig.calls_logged.load());
    std::printf("  calls kept from the files by faults %ld\n", fig.calls_in_faults.load());
    std::printf("  repeats (not logged)               %ld\n", fig.repeats.load());
    std::printf("  queries answered                   %ld (%ld with a call)\n", fig.queries_answered.load(),
                fig.queries_with_call.load());
    std::printf("  faults injected                    %ld\n", fig.faults.load());
    // The map yields the kinds in alphabetical order, each with the sum of its counts.
    for (const auto &[kind, n] : fig.fault_kinds)
        std::printf("    %-40s %ld\n", kind.c_str(), n);
    std::printf("  calls lost outside the faults      %ld\n", fig.calls_lost.load());
    std::printf("  calls doubled                      %ld\n", fig.calls_doubled.load());
    for (const std::string &n : fig.notes)
        std::printf("  %s\n", n.c_str());
}
