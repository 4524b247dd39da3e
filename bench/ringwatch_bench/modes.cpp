// modes.cpp - the benchmark's modes (modes.h).

#include "modes.h"

#include "bench.h"
#include "limit_runs.h"
#include "monitor.h"
#include "query_load.h"
#include "table.h"
#include "util.h"
#include "workloads.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

// Carries out the four comparisons: plain FIFO lines, logged calls, calls that run a command, and
// queries. Each mode prepares one input, lets the monitor and its limits run in alternating blocks
// through take_turns, and reduces the blocks to medians. The results go to add_rate and add_cost,
// the monitor's figure first and the limit's second. scale stretches or shrinks the workloads and
// the length of the query blocks, so it must be set before a mode runs.
double scale = 1.0;

namespace {

// Multiplies a base size by scale and cuts off the fraction, but gives at least 1: 2000 at scale
// 0.25 is 500, and 1000 at 0.0001 would be 0 and becomes 1.
long scaled(long n)
{
    return std::max(1L, static_cast<long>(static_cast<double>(n) * scale));
}

// Sorts its own copy, so the caller's values keep their block order. An even count gives the upper
// of the two middle values: of 20 blocks, index 10, the eleventh smallest. An empty vector gives
// 0.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the sides in turns, block after block, the order turning from block
// to block so that no side always runs first; returns each side's times.
std::vector<std::vector<double>> take_turns(int blocks, const std::vector<std::function<double()>> &sides)
{
    std::vector<std::vector<double>> times(sides.size());
    for (int block = 0; block < blocks; block++)
        for (std::size_t turn = 0; turn < sides.size(); turn++) {
            // With two sides, block 0 runs 0, 1 and block 1 runs 1, 0; with four, block 1 runs 1,
            // 2, 3, 0. The result is stored under the side's own index, whatever its turn.
            std::size_t side = (static_cast<std::size_t>(block) + turn) % sides.size();
            times[side].push_back(sides[side]());
        }
    return times;
}

}   // namespace

// Feeds the same two streams, non-call lines and accepted calls, to the reader and to the monitor.
// Each side returns its elapsed seconds to take_turns and puts its CPU time into a vector by
// pointer, since take_turns collects just one number per run.
void bench_spine()
{
    std::printf("spine: FIFO lines, monitor against a one-byte reader\n");
    // The total is split over the blocks: at scale 1, 200000 lines in 10 blocks are 20000 lines a
    // block.
    long lines = std::max(4L, scaled(SPINE_LINES) / BLOCKS);
    long calls = std::max(1L, scaled(SPINE_CALLS) / BLOCKS);
    std::string non_calls = non_call_stream(lines);
    std::string accepted = call_stream(calls);
    // The per-line figures divide by this number, so it is counted from the stream itself rather
    // than taken from the size asked for.
    lines = count_lines(non_calls);

    long peak = 0;
    std::vector<double> cpu_a[2], cpu_b[2];   // the reader's, the monitor's
    auto reader_side = [&](const std::string &stream, std::vector<double> *cpu) {
        reader_result r = run_byte_reader(stream);
        cpu->push_back(r.cpu);
        return r.seconds;
    };
    auto monitor_side = [&](const std::string &stream, std::vector<double> *cpu) {
        stream_result r = run_monitor_stream("", stream);
        // The highest value over all the monitor's runs, with either stream; it is set against an
        // idle process at the end.
        peak = std::max(peak, r.peak_kib);
        cpu->push_back(r.cpu);
        return r.seconds;
    };
    auto a = take_turns(BLOCKS, {[&] { return reader_side(non_calls, &cpu_a[0]); },
                                 [&] { return monitor_side(non_calls, &cpu_a[1]); }});
    auto b = take_turns(BLOCKS, {[&] { return reader_side(accepted, &cpu_b[0]); },
                                 [&] { return monitor_side(accepted, &cpu_b[1]); }});
    double nl = static_cast<double>(lines), nc = static_cast<double>(calls);
    std::printf("  %d blocks of %ld non-call lines, median block per line: reader %.2fus (CPU %.2fus),"
                " monitor %.2fus (CPU %.2fus)\n",
                BLOCKS, lines, median_of(a[0]) / nl * 1e6, median_of(cpu_a[0]) / nl * 1e6,
                median_of(a[1]) / nl * 1e6, median_of(cpu_a[1]) / nl * 1e6);
    std::printf("  %d blocks of %ld calls, median block per call: reader %.2fus (CPU %.2fus),"
                " monitor %.2fus (CPU %.2fus)\n",
                BLOCKS, calls, median_of(b[0]) / nc * 1e6, median_of(cpu_b[0]) / nc * 1e6,
                median_of(b[1]) / nc * 1e6, median_of(cpu_b[1]) / nc * 1e6);
    std::fflush(stdout);
    // A rate is the block's size over its median time: 20000 lines in 0.02 s are 1000000 lines per
    // second.
    add_rate("spine (a) non-call lines, lines", nl / median_of(a[1]), nl / median_of(a[0]), 0.9);
    add_rate("spine (b) accepted calls, no log dir, calls", nc / median_of(b[1]), nc / median_of(b[0]), 0.7);
    add_cost("spine (b) CPU per call", " us", median_of(cpu_b[1]) / nc * 1e6, median_of(cpu_b[0]) / nc * 1e6,
             0, false);

    // An idle C program: /bin/sleep, once it sleeps.
    std::fflush(nullptr);
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    long idle = -1;
    // Polls for about a second at most. The name check matters because until the exec the child is
    // still a copy of this benchmark, whose memory figure would be the wrong one; state S then
    // shows that sleep has finished starting.
    for (int i = 0; i < 500 && idle < 0; i++) {
        sleep_ms(2);
        std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
        std::string exe = read_file("/proc/" + std::to_string(sleeper) + "/comm");
        std::size_t paren = stat.rfind(')');
        if (exe == "sleep\n" && paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0)
            idle = proc_status_kib(sleeper, "VmHWM");
    }
    kill(sleeper, SIGKILL);
    wait_status(sleeper);
    add_cost("spine peak resident memory (VmHWM)", " KiB", static_cast<double>(peak),
             static_cast<double>(idle), 1.5);
}

// Times four sides, and their order in take_turns fixes the indexes of both t and cpu: 0 the bare
// write loop, 1 the monitor with its general log, 2 the monitor with a rule naming a target, 3 the
// one-byte reader that also writes. A side added or moved must be changed in all the places that
// use these numbers.
void bench_log()
{
    std::printf("log: calls with a log directory, monitor against an open/write/fsync/close loop\n");
    // At scale 1 this is 2000 / 20 = 100 calls a block.
    long calls = std::max(1L, scaled(LOG_CALLS) / LOG_BLOCKS);
    std::string stream = call_stream(calls);
    const std::string line = "2026/12/18 16:40:01 04930100 45\n";   // a log line's size
    std::string dir = root_dir + "/logs";
    make_dir_or_die(dir);

    std::vector<double> reader_log, cpu[4];   // loop, general, target, reader
    auto monitor_side = [&](const std::string &config, std::vector<double> *c) {
        stream_result r = run_monitor_stream(config, stream, dir);
        c->push_back(r.cpu);
        return r.seconds;
    };
    auto t = take_turns(LOG_BLOCKS, {
        [&] {
            double c;
            double seconds = run_log_loop(dir, line, calls, &c);
            cpu[0].push_back(c);
            return seconds;
        },
        [&] { return monitor_side("", &cpu[1]); },
        [&] {
            double seconds = monitor_side("log 45 bench\n", &cpu[2]);
            long target_lines = count_lines(read_file(dir + "/ringwatch-bench.log"));
            if (target_lines != calls)
                std::fprintf(stderr, "warning: %ld calls gave %ld target log lines\n", calls, target_lines);
            return seconds;
        },
        [&] {
            reader_result r = run_byte_reader(stream, dir + "/ringwatch-reader.log", line);
            // Kept apart from the elapsed time so that the printed line can show how much of the
            // reader's block went into writing.
            reader_log.push_back(r.log_seconds);
            cpu[3].push_back(r.cpu);
            return r.seconds;
        },
    });
    // The monitor's CPU time includes its start-up: take off that of runs
    // without a line.
    std::vector<double> start_cpu[2];
    // An empty stream leaves only starting and stopping. Each configuration gets its own five
    // runs, as reading a rule may cost something too.
    for (int i = 0; i < 5; i++) {
        start_cpu[0].push_back(run_monitor_stream("", "", dir).cpu);
        start_cpu[1].push_back(run_monitor_stream("log 45 bench\n", "", dir).cpu);
    }
    // The median start-up is taken off every block: 30 ms of CPU time with a start-up of 10 ms
    // counts as 20 ms. Only CPU time is corrected, not the elapsed seconds. The loop and the
    // reader are plain forks without an exec, so their figures stay as they are.
    for (double &c : cpu[1])
        c -= median_of(start_cpu[0]);
    for (double &c : cpu[2])
        c -= median_of(start_cpu[1]);

    // The general log is checked once, over all blocks: 100 calls in 20 blocks should give 2000
    // lines. A difference prints a warning and does not stop the benchmark.
    long total = calls * LOG_BLOCKS;
    long general_lines = count_lines(read_file(dir + "/ringwatch.log"));
    if (general_lines != total)
        std::fprintf(stderr, "warning: %ld calls gave %ld general log lines\n", total, general_lines);
    double n = static_cast<double>(calls);
    double l = median_of(t[0]), g = median_of(t[1]), tg = median_of(t[2]), r = median_of(t[3]);
    std::printf("  %d blocks of %ld calls, median block per call: loop %.0fus, general %.0fus,"
                " target %.0fus, one-byte reader with the loop's writes %.0fus (%.0fus of them writing)\n",
                LOG_BLOCKS, calls, l / n * 1e6, g / n * 1e6, tg / n * 1e6, r / n * 1e6,
                median_of(reader_log) / n * 1e6);
    std::printf("  CPU per call: loop %.1fus, general %.1fus, target %.1fus, one-byte reader with the"
                " loop's writes %.1fus\n",
                median_of(cpu[0]) / n * 1e6, median_of(cpu[1]) / n * 1e6, median_of(cpu[2]) / n * 1e6,
                median_of(cpu[3]) / n * 1e6);
    std::fflush(stdout);
    add_rate("log (a) general file, calls", n / g, n / l, 0.8);
    add_rate("log (b) rule with one target, calls", n / tg, n / l, 0.8);
    // The bare loop has no input to read. These two lines compare with the reader that does both
    // jobs, one-byte reads and log writes.
    add_rate("log (a) vs one-byte reader + loop, calls", n / g, n / r, 0, false);
    add_rate("log (b) vs one-byte reader + loop, calls", n / tg, n / r, 0, false);
    add_cost("log (a) CPU per call vs reader + loop", " us", median_of(cpu[1]) / n * 1e6,
             median_of(cpu[3]) / n * 1e6, 0, false);
}

// Sets an exec rule that runs `true` for every call against the same number of system() calls made
// in a child. Only elapsed time is compared here; at scale 1 a block is 1000 / 10 = 100 commands.
void bench_exec()
{
    std::printf("exec: calls that each run `true`, monitor against a system(\"true\") loop\n");
    long calls = std::max(1L, scaled(EXEC_CALLS) / BLOCKS);
    std::string stream = call_stream(calls);
    auto t = take_turns(BLOCKS, {[&] { return run_system_loop(calls); },
                                 [&] { return run_monitor_stream("exec 45 * true\n", stream).seconds; }});
    double n = static_cast<double>(calls);
    std::printf("  %d blocks of %ld calls, median block per call: loop %.0fus, monitor %.0fus\n", BLOCKS, calls,
                median_of(t[0]) / n * 1e6, median_of(t[1]) / n * 1e6);
    std::fflush(stdout);
    add_rate("exec one command per call, calls", n / median_of(t[1]), n / median_of(t[0]), 0.8);
}

// Keeps one monitor and one minimal server running for the whole mode, instead of a new process
// per block. Both give the same reply, so the clients receive equally many bytes from either, and
// the difference lies in how the servers work.
void bench_query()
{
    std::printf("query: clients of the monitor against a minimal accept/write/close server\n");
    monitor m;
    start_monitor(&m, "");
    std::string call = sim_output({"-syslog", "-host", "gateway", "4930100:45"});
    write_all(m.writer, call.data(), call.size());
    std::string reply;
    // The call reaches the monitor through its FIFO, so the first queries may come too early and
    // get an empty answer. The reply found here becomes both the text the minimal server sends and
    // the one handed to the clients.
    for (int i = 0; i < 1000 && reply.empty(); i++) {
        reply = query_once(m.run.port);
        if (reply.empty())
            sleep_ms(2);
    }
    if (reply.empty())
        die("the monitor does not answer with its call");
    int minimal_port = bench_port();
    pid_t minimal = start_minimal_server(minimal_port, reply);
    // No block may start before the minimal server gives the complete reply.
    while (query_once(minimal_port) != reply)
        sleep_ms(2);

    // At scale 1 this is 3.0 / 10 = 0.3 s, which adds up to 3 s for each server and number of
    // clients.
    double block = QUERY_SECONDS * scale / BLOCKS;
    for (int clients : {1, CONCURRENT_CLIENTS}) {
        std::vector<query_stats> stats[2];   // the minimal server, the monitor
        double cpu[2] = {0, 0};             // the servers' CPU time
        auto run_block = [&](int i, pid_t server, int port) {
            // Neither server exits between blocks, so its CPU time is the difference of two
            // readings of the running process, summed over the blocks.
            double cpu0 = cpu_seconds(server);
            stats[i].push_back(run_clients(port, reply, clients, block));
            cpu[i] += cpu_seconds(server) - cpu0;
            // take_turns wants a number from each side. The real results are already in stats and
            // cpu, and the times it returns are not used.
            return 0.0;
        };
        take_turns(BLOCKS, {[&] { return run_block(0, minimal, minimal_port); },
                            [&] { return run_block(1, m.run.pid, m.run.port); }});
        double rates[2], medians[2], p99s[2];
        long queries[2] = {0, 0}, retried[2] = {0, 0}, failed[2] = {0, 0};
        // Rates and latencies are medians over the blocks, so the p99 shown is the median of the
        // blocks' p99 values and not that of all queries together. The query, retry and failure
        // counts are plain sums.
        for (int side = 0; side < 2; side++) {
            std::vector<double> r, med, p;
            for (const query_stats &q : stats[side]) {
                r.push_back(rate(q));
                med.push_back(q.median);
                p.push_back(q.p99);
                queries[side] += q.queries;
                retried[side] += q.retried;
                failed[side] += q.failed;
            }
            rates[side] = median_of(r);
            medians[side] = median_of(med) * 1e6;
            p99s[side] = median_of(p) * 1e6;
        }
        std::string name = clients == 1 ? "query sequential" : "query " + std::to_string(clients) + " concurrent";
        std::printf("  %s, %d blocks of %.2fs, median block: minimal %.0f/s median %.1fus p99 %.1fus;"
                    " ringwatch %.0f/s median %.1fus p99 %.1fus (%ld and %ld queries)\n",
                    name.c_str(), BLOCKS, block, rates[0], medians[0], p99s[0], rates[1], medians[1], p99s[1],
                    queries[0], queries[1]);
        std::fflush(stdout);
        add_rate(name + ", queries", rates[1], rates[0], 0.9);
        add_cost(name + ", p99 latency", " us", p99s[1], p99s[0], 1.5);
        add_cost(name + ", median latency", " us", medians[1], medians[0], 0, false);
        // Answered queries, also those behind the windows.
        double answered[2];
        // The CPU readings enclose the whole client run, including queries answered after the
        // timed window. Dividing by the queries inside the window alone would make each one look
        // too expensive.
        for (int i = 0; i < 2; i++) {
            answered[i] = 0;
            for (const query_stats &q : stats[i])
                answered[i] += static_cast<double>(q.answered);
        }
        add_cost(name + ", server CPU per query", " us", cpu[1] / answered[1] * 1e6,
                 cpu[0] / answered[0] * 1e6, 0, false);
        // One side with retries is enough for the note, which then gives both counts for
        // comparison.
        if (retried[0] || retried[1])
            notes.push_back(name + ": queries over 0.5 s (a SYN dropped on a full accept queue of " +
                            std::to_string(LISTEN_BACKLOG) + " and sent again): ringwatch " +
                            std::to_string(retried[1]) + " of " + std::to_string(queries[1]) +
                            ", minimal server " + std::to_string(retried[0]) + " of " +
                            std::to_string(queries[0]));
        if (failed[0] || failed[1])
            notes.push_back(name + ": failed queries: ringwatch " + std::to_string(failed[1]) +
                            ", minimal server " + std::to_string(failed[0]));
    }
    // The minimal server never leaves its accept loop, so it has to be killed, and its exit status
    // says nothing of interest.
    kill(minimal, SIGKILL);
    wait_status(minimal);
    finish_monitor(&m);
    release_monitor(&m);
}
