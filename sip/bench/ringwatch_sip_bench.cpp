// ringwatch_sip_bench - the SIP feed end to end under a steady load: sipp
// places calls at a fixed rate through kamailio to the registered
// ringwatch-sip, which writes them into the FIFO of the real monitor (no
// rules, its call log on a tmpfs). At the same time and rate, a second sipp
// caller calls a plain sipp phone registered at the same kamailio: the
// reference. Every call has a caller number of its own, so each is followed
// from its INVITE to its 180 and to its line in the monitor's call log.
//
// usage: ringwatch_sip_bench [-wire] [CALLS [RATE...]]   (default 10000 calls, at 100, 300 and 1000/s)
//
// -wire adds each side's own INVITE -> 180, from a capture on lo (the
// capture's copy of every packet is CPU time of the process that sends it:
// the CPU figures of such a run are not the programs' alone).
//
// Prints, for each rate, the calls requested, reported and lost, the
// answers that refused a call, INVITE -> 180 of the feed and of the phone,
// INVITE -> call log line, CPU time per call of ringwatch-sip and of the
// phone, and ringwatch-sip's resident memory over the run; then a table.
// Needs root (the monitor runs in a private mount namespace), kamailio and
// sipp. Each run lives in its own /tmp/ringwatch-test.XXXXXX, kept when the
// run failed or lost calls. SIGINT, SIGTERM and SIGHUP end the run and
// every process of it.

#include "figures.h"
#include "harness_sip.h"
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

void on_signal(int sig)
{
    stop_signal = sig;
}

void catch_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // Under nohup, SIGHUP stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN && sig == SIGHUP)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: ringwatch_sip_bench [-wire] [CALLS [RATE...]]\n");
    std::exit(2);
}

}   // namespace

int main(int argc, char **argv)
{
    int first = 1;
    bool wire = argc > 1 && std::strcmp(argv[1], "-wire") == 0;
    if (wire)
        first++;
    long calls = argc > first ? std::strtol(argv[first], nullptr, 10) : 10000;
    std::vector<int> rates;
    for (int i = first + 1; i < argc; i++)
        rates.push_back(static_cast<int>(std::strtol(argv[i], nullptr, 10)));
    if (rates.empty())
        rates = {100, 300, 1000};
    if (calls <= 0)
        usage();
    for (int r : rates)
        if (r <= 0)
            usage();

    std::string why = sip_peers_missing();
    if (geteuid() != 0)
        why = "needs root: the monitor runs in a private mount namespace";
    else if (why.empty())
        namespaces_available(&why);
    if (!why.empty()) {
        std::fprintf(stderr, "ringwatch_sip_bench: %s\n", why.c_str());
        return 1;
    }
    // A mount namespace of our own, before any thread starts: each run's
    // tmpfs goes with the process.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        std::fprintf(stderr, "ringwatch_sip_bench: private mount namespace: %s\n", std::strerror(errno));
        return 1;
    }
    // The harness reports what fails through gtest, which prints it.
    int gtest_argc = 1;
    ::testing::InitGoogleTest(&gtest_argc, argv);
    catch_signals();

    std::vector<run_figures> runs;
    bool met = true;
    for (int rate : rates) {
        runs.push_back(run_at(calls, rate, wire));
        met = print_run(runs.back()) && met;
        std::fflush(stdout);
        if (stop_signal)
            break;
    }
    print_table(runs);
    if (stop_signal)
        return 128 + stop_signal;
    return met ? 0 : 1;
}
