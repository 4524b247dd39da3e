// ringwatch_bench - measures the built monitor against the limits of its own
// design, each limit measured on this machine in the same run:
//
//   spine  lines read from a FIFO (non-call lines, and accepted calls without
//          a log directory) against a plain reader taking the same stream one
//          byte per read(); the monitor's peak resident memory against that
//          of an idle /bin/sleep
//   log    accepted calls with a log directory (general file, and a rule with
//          one target) against a loop doing open(O_APPEND|O_CREAT), write,
//          fsync and close on the same directory
//   exec   accepted calls that each run the command `true` against a loop
//          calling system("true")
//   query  queries per second and latency, sequential and 8 concurrent
//          clients, against a minimal accept/write/close server
//
// usage: ringwatch_bench [spine|log|exec|query|all] [SCALE]
//
// SCALE (default 1) multiplies every count and duration. Needs root: each
// monitor runs in a private mount namespace (an overlay over the directory of
// the configuration file, a directory of the run bound over the directory of
// the pid file), so nothing of this machine's /etc or /run is touched.
// Each limit runs in a child process like the monitor, timed from the
// first byte it is given to its exit. The machine's load moves every figure,
// so each workload is cut into short blocks, the monitor and its limits take
// turns block by block, and each side's figure is that of its median block.
//
// The parts: bench.h (the basics), workloads.h, monitor.h (the monitor,
// started and stopped by the harness's daemon_run), limit_runs.h,
// query_load.h, table.h and modes.h.

#include "bench.h"
#include "failure.h"
#include "modes.h"
#include "table.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#ifndef RINGWATCH_BIN
#error "RINGWATCH_BIN must name the built daemon"
#endif

namespace {

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: ringwatch_bench [spine|log|exec|query|all] [SCALE]\n");
    std::exit(2);
}

}   // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "all";
    if (argc > 3)
        usage();
    if (argc > 2) {
        char *end;
        scale = std::strtod(argv[2], &end);
        if (*end || !(scale > 0))
            usage();
    }
    bool all = mode == "all";
    if (!all && mode != "spine" && mode != "log" && mode != "exec" && mode != "query")
        usage();
    if (geteuid() != 0)
        die("needs root: the monitor runs in private mount namespaces");
    // The harness's failures end the run, as the benchmark's own do.
    set_failure_hook([](const char *, int, const std::string &what) { die(what); });

    char tmpl[] = "/tmp/ringwatch-bench.XXXXXX";
    if (!mkdtemp(tmpl))
        die_errno("mkdtemp");
    root_dir = tmpl;

    utsname u {};
    uname(&u);
    std::printf("ringwatch_bench %s, scale %g, %s %s, %u CPUs\n", mode.c_str(), scale, u.sysname, u.release,
                std::thread::hardware_concurrency());
    std::printf("monitor %s\n", RINGWATCH_BIN);
    auto t0 = clock_type::now();
    if (all || mode == "spine")
        bench_spine();
    if (all || mode == "log")
        bench_log();
    if (all || mode == "exec")
        bench_exec();
    if (all || mode == "query")
        bench_query();
    print_table();
    std::printf("total %.1fs\n", seconds_since(t0));

    std::error_code ec;
    std::filesystem::remove_all(root_dir, ec);
    return 0;
}
