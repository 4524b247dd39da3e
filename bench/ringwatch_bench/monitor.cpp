// monitor.cpp - the monitor under measurement (monitor.h).
//
// The harness's helper process (daemon_helper.h) holds the monitor's
// namespace and reaps it. It reports the monitor's CPU time (from wait4) and
// the moment it reaped it on the steady clock, which every process shares;
// a measured time ends at that moment, so neither the report's way here nor
// the namespace's teardown falls into it. release_monitor waits for the
// helper's end, so the teardown is over before the next measured run.

#include "monitor.h"

#include "bench.h"

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

constexpr int EXIT_TIMEOUT_MS = 10 * 60 * 1000;   // a monitor with commands works off what the FIFO holds

}   // namespace

void start_monitor(monitor *m, const std::string &config, const std::string &log_dir_arg)
{
    m->run.measured = true;
    std::vector<std::string> args = m->run.fifo_args();
    if (!log_dir_arg.empty())
        args.push_back(log_dir_arg);
    if (!m->run.start(args, config))
        die("the monitor did not start");
    if (m->run.parent_status != 0)
        die("the monitor did not start: " + m->run.err());
    m->writer = open_writer_or_die(m->run.fifo);
    if (!m->run.wait_listening(START_TIMEOUT_MS))
        die("the monitor did not come up: " + m->run.err());
}

void finish_monitor(monitor *m)
{
    close(m->writer);
    m->writer = -1;
    m->status = m->run.wait_exit(EXIT_TIMEOUT_MS);
    if (m->status < 0)
        die("the monitor did not end: " + m->run.err());
}

void release_monitor(monitor *m)
{
    m->run.kill_daemon();
    std::string err = m->run.err();
    if (m->status != 1 || err != "ringwatch: unexpected EOF\n")
        std::fprintf(stderr, "warning: monitor run %s ended with status %d, stderr: %s",
                     m->run.dir.c_str(), m->status, err.c_str());
}

stream_result run_monitor_stream(const std::string &config, const std::string &stream,
                                 const std::string &log_dir_arg)
{
    monitor m;
    start_monitor(&m, config, log_dir_arg);
    stream_result r;
    auto t0 = clock_type::now();
    feed(m.writer, stream);
    r.peak_kib = proc_status_kib(m.run.pid, "VmHWM");   // at most one chunk is left to read
    finish_monitor(&m);
    r.seconds = std::chrono::duration<double>(m.run.daemon_reaped - t0).count();
    r.cpu = m.run.daemon_cpu;
    release_monitor(&m);
    return r;
}
