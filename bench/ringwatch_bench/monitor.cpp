// monitor.cpp - the monitor under measurement (monitor.h).
//
// Process layout of one run:
//   ringwatch_bench (a child subreaper)
//     holder (our child): enters the namespace through the harness's
//     setup_namespace, starts the monitor and holds the namespace
//       ringwatch (the started process): forks and exits 0
//     ringwatch (the daemon): reparented to us, so we reap it and take its
//     CPU time.

#include "monitor.h"

#include "bench.h"
#include "namespaces.h"
#include "ports.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RINGWATCH_BIN
#error "RINGWATCH_BIN must name the built daemon"
#endif

namespace {

int run_number = 0;

// In the forked child: enters the private namespace, starts the monitor in
// it and reports the started process's exit status (a byte) on status_fd,
// then holds the namespace until hold_fd reaches its end. So its mounts
// outlive the monitor, and their teardown never falls into a measured time.
// The overlay's upper layer is a tmpfs (the plan's upper_on_tmpfs), like
// the limits' log directory, so that the monitor's log writes and its
// limits' flush the same kind of file system.
[[noreturn]] void hold_namespace(const ns_plan &plan, const std::string &err_path,
                                 const std::vector<std::string> &args, int status_fd, int hold_fd)
{
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (err < 0 || in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    auto fail = [](const char *what, const std::string &arg) {
        std::fprintf(stderr, "bench set-up: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
        _exit(127);
    };
    char why[200];
    if (!setup_namespace(plan, why, sizeof why)) {
        std::fprintf(stderr, "bench set-up: %s\n", why);
        _exit(127);
    }
    std::vector<std::string> words = {RINGWATCH_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = exec_args(words);
    pid_t started = fork();
    if (started < 0)
        fail("fork", "");
    if (started == 0) {
        execv(argv[0], argv.data());
        fail("exec", RINGWATCH_BIN);
    }
    // The monitor's own fork goes to our subreaper parent, not to us.
    char status = static_cast<char>(wait_status(started));
    (void)!write(status_fd, &status, 1);
    char c;
    while (read(hold_fd, &c, 1) != 0 && errno == EINTR) {
    }
    _exit(0);
}

}   // namespace

int bench_port()
{
    int lock;
    std::string why;
    int port = reserve_port(&lock, &why);
    if (port == 0)
        die(why);
    return port;
}

monitor start_monitor(const std::string &config, const std::string &log_dir_arg)
{
    monitor m;
    m.dir = root_dir + "/run" + std::to_string(++run_number);
    m.fifo = m.dir + "/fifo";
    m.port = bench_port();
    std::string ns = m.dir + "/ns";
    std::string run_dir = m.dir + "/run";
    make_dir_or_die(m.dir);
    make_dir_or_die(ns);
    make_dir_or_die(run_dir);
    if (mkfifo(m.fifo.c_str(), 0644) < 0)
        die_errno("mkfifo");

    // The machine's /dev and /proc/kmsg: the monitor reads its FIFO.
    ns_plan plan = make_plan(m.dir, ns, true);
    plan.dev_options.clear();
    plan.kmsg.clear();
    plan.upper_on_tmpfs = true;
    plan.config_text = config;

    std::vector<std::string> args = {"-syslog-fifo", m.fifo, "-port", std::to_string(m.port)};
    if (!log_dir_arg.empty())
        args.push_back(log_dir_arg);
    int status_pipe[2], hold_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) < 0 || pipe2(hold_pipe, O_CLOEXEC) < 0)
        die_errno("pipe");
    m.holder = fork_or_die();
    if (m.holder == 0) {
        close(status_pipe[0]);
        close(hold_pipe[1]);
        hold_namespace(plan, m.dir + "/stderr", args, status_pipe[1], hold_pipe[0]);
    }
    close(status_pipe[1]);
    close(hold_pipe[0]);
    m.hold_fd = hold_pipe[1];
    char status = 1;
    bool reported = read(status_pipe[0], &status, 1) == 1;
    close(status_pipe[0]);
    if (!reported || status != 0)
        die("the monitor did not start: " + read_file(m.dir + "/stderr"));

    m.writer = open_writer_or_die(m.fifo);
    std::string pid_file = run_dir + "/" + basename_of(pid_path);
    auto t0 = clock_type::now();
    for (;;) {
        std::string text = read_file(pid_file);
        if (!text.empty() && text.back() == '\n' && is_listening(m.port)) {
            m.pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
            break;
        }
        if (seconds_since(t0) * 1000 > START_TIMEOUT_MS)
            die("the monitor did not come up: " + read_file(m.dir + "/stderr"));
        sleep_ms(1);
    }
    return m;
}

void finish_monitor(monitor *m)
{
    close(m->writer);
    m->writer = -1;
    m->status = wait_status(m->pid, &m->cpu);
}

void release_monitor(monitor *m)
{
    close(m->hold_fd);
    wait_status(m->holder);
    std::string err = read_file(m->dir + "/stderr");
    if (m->status != 1 || err != "ringwatch: unexpected EOF\n")
        std::fprintf(stderr, "warning: monitor run %s ended with status %d, stderr: %s",
                     m->dir.c_str(), m->status, err.c_str());
}

stream_result run_monitor_stream(const std::string &config, const std::string &stream,
                                 const std::string &log_dir_arg)
{
    monitor m = start_monitor(config, log_dir_arg);
    stream_result r;
    auto t0 = clock_type::now();
    feed(m.writer, stream);
    r.peak_kib = proc_status_kib(m.pid, "VmHWM");   // at most one chunk is left to read
    finish_monitor(&m);
    r.seconds = seconds_since(t0);
    r.cpu = m.cpu;
    release_monitor(&m);
    return r;
}
