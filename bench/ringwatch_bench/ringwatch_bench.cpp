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

#include "ports.h"
#include "util.h"
#include "ringwatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RINGWATCH_BIN
#error "RINGWATCH_BIN must name the built daemon"
#endif
#ifndef RINGWATCH_SIM_BIN
#error "RINGWATCH_SIM_BIN must name the built simulator"
#endif

namespace {

constexpr int BLOCKS = 10;             // turns of the monitor and its limit
constexpr int START_TIMEOUT_MS = 5000;
constexpr int CONCURRENT_CLIENTS = 8;
constexpr int MINIMAL_BACKLOG = LISTEN_BACKLOG;   // the monitor's backlog, for a fair comparison
constexpr std::size_t WRITE_CHUNK = 64 * 1024;

// Base sizes of the workloads, multiplied by the scale.
constexpr long SPINE_LINES = 200000;   // non-call lines
constexpr long SPINE_CALLS = 100000;   // accepted calls, no log directory
constexpr long LOG_CALLS = 2000;       // each costs an fsync()
constexpr int LOG_BLOCKS = 20;         // more turns where the flush makes the cost jump
constexpr long EXEC_CALLS = 1000;      // each costs a shell
constexpr double QUERY_SECONDS = 3.0;  // per server, sequential and concurrent each

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "ringwatch_bench: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void die_errno(const std::string &what)
{
    die(what + ": " + std::strerror(errno));
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST)
        die_errno("mkdir " + path);
}

long count_lines(const std::string &text)
{
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

void write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            die_errno("write");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The stream goes in in chunks, as a system logger's writes would.
void feed(int fd, const std::string &stream)
{
    for (std::size_t at = 0; at < stream.size(); at += WRITE_CHUNK)
        write_all(fd, stream.data() + at, std::min(WRITE_CHUNK, stream.size() - at));
}

// Reaps a child; with cpu, also gives the user and system CPU time it used.
int wait_status(pid_t pid, double *cpu = nullptr)
{
    int status;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            die_errno("wait4");
    }
    if (cpu)
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Opens a FIFO for writing once its reader has opened it.
int open_fifo_writer(const std::string &path)
{
    auto t0 = clock_type::now();
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || seconds_since(t0) * 1000 > START_TIMEOUT_MS)
            die_errno("no reader opened " + path);
        sleep_ms(1);
    }
}

// Peak resident set in KiB from /proc/<pid>/status; -1 if not there.
long peak_rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// User and system CPU time a process has used so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++)   // utime and stime are fields 14 and 15
        if (i >= 14)
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the workloads, written by ringwatch-sim ----

std::string root_dir;   // this run's directory under /tmp

std::string run_sim(const std::vector<std::string> &args)
{
    std::string out = root_dir + "/sim.out";
    std::vector<std::string> words = {RINGWATCH_SIM_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = exec_args(words);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die_errno("fork");
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (wait_status(pid) != 0)
        die("ringwatch-sim failed");
    std::string text = read_file(out);
    unlink(out.c_str());
    return text;
}

// Non-call lines as the system logger writes kernel messages, about 60 bytes each.
std::string non_call_stream(long lines)
{
    const char *texts[] = {
        "raw:Dec 18 16:40:01 gateway kernel: eth0: link up, 100Mbps, full-duplex",
        "raw:Dec 18 16:40:01 gateway kernel: ippp0: dialing 1 0301...",
        "raw:Dec 18 16:40:02 gateway kernel: isdn: HiSax,ch1 cause: E001B",
        "raw:Dec 18 16:40:02 gateway kernel: ippp0: hangup, 3 seconds",
    };
    std::vector<std::string> args = {"-syslog", "-count", std::to_string(lines / 4)};
    args.insert(args.end(), std::begin(texts), std::end(texts));
    return run_sim(args);
}

// Calls to 45, each from another caller than the one before: none is a repeat.
std::string call_stream(long calls)
{
    constexpr long CALLERS = 100;
    std::vector<std::string> args = {"-syslog", "-host", "gateway", "-count",
                                     std::to_string((calls + CALLERS - 1) / CALLERS)};
    for (long i = 0; i < CALLERS; i++)
        args.push_back(std::to_string(4930100 + i) + ":45");
    std::string text = run_sim(args);
    std::size_t end = 0;
    for (long i = 0; i < calls && end != std::string::npos; i++)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// ---- the monitor in a private mount namespace ----

struct monitor {
    pid_t pid = 0;       // the daemon, reparented to us (we are a subreaper)
    pid_t holder = 0;    // our child that holds the daemon's namespace
    int hold_fd = -1;    // its end lets the holder go
    int writer = -1;     // our end of its FIFO
    int port = 0;
    std::string dir;     // the run's directory
    std::string fifo;
    int status = -1;     // the daemon's exit status
    double cpu = 0;      // and the CPU time it used
};

int run_number = 0;

// A free port, reserved as the end-to-end tests reserve theirs (ports.h), so
// a parallel test run never picks the same one; its lock stays with the process.
int free_port()
{
    int lock;
    std::string why;
    int port = reserve_port(&lock, &why);
    if (port == 0)
        die(why);
    return port;
}

// In the forked child: enters the private namespace, starts the monitor in
// it and reports the started process's exit status (a byte) on status_fd,
// then holds the namespace until hold_fd reaches its end. So its mounts
// outlive the monitor, and their teardown never falls into a measured time.
// The overlay's upper layer is a tmpfs, like the limits' log directory, so
// that the monitor's log writes and its limits' flush the same kind of
// file system.
[[noreturn]] void hold_namespace(const std::string &ns, const std::string &config,
                                 const std::string &run_dir, const std::string &err_path,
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
    std::string etc = dirname_of(config_path);
    std::string options = "lowerdir=" + etc + ",upperdir=" + ns + "/etc,workdir=" + ns + "/etc.work";
    if (unshare(CLONE_NEWNS) < 0)
        fail("unshare", "CLONE_NEWNS");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail("make private", "/");
    if (mount("tmpfs", ns.c_str(), "tmpfs", 0, "mode=0755") < 0)
        fail("mount tmpfs on", ns);
    std::string config_file = ns + "/etc/" + basename_of(config_path);
    int conf = -1;
    if (mkdir((ns + "/etc").c_str(), 0755) < 0 || mkdir((ns + "/etc.work").c_str(), 0755) < 0 ||
        (conf = open(config_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0 ||
        write(conf, config.data(), config.size()) != static_cast<ssize_t>(config.size()))
        fail("write", config_file);
    close(conf);
    if (mount("overlay", etc.c_str(), "overlay", 0, options.c_str()) < 0)
        fail("mount overlay on", etc);
    if (mount(run_dir.c_str(), dirname_of(pid_path).c_str(), nullptr, MS_BIND, nullptr) < 0)
        fail("bind mount on", dirname_of(pid_path));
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

// Starts the monitor with this configuration file and, if given, a log
// directory; returns once it waits in its loop with the FIFO open.
monitor start_monitor(const std::string &config, const std::string &log_dir_arg = "")
{
    monitor m;
    m.dir = root_dir + "/run" + std::to_string(++run_number);
    m.fifo = m.dir + "/fifo";
    m.port = free_port();
    std::string ns = m.dir + "/ns";
    std::string run_dir = m.dir + "/run";
    make_dir(m.dir);
    make_dir(ns);
    make_dir(run_dir);
    if (mkfifo(m.fifo.c_str(), 0644) < 0)
        die_errno("mkfifo");

    std::vector<std::string> args = {"-syslog-fifo", m.fifo, "-port", std::to_string(m.port)};
    if (!log_dir_arg.empty())
        args.push_back(log_dir_arg);
    int status_pipe[2], hold_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) < 0 || pipe2(hold_pipe, O_CLOEXEC) < 0)
        die_errno("pipe");
    std::fflush(nullptr);
    m.holder = fork();
    if (m.holder < 0)
        die_errno("fork");
    if (m.holder == 0) {
        close(status_pipe[0]);
        close(hold_pipe[1]);
        hold_namespace(ns, config, run_dir, m.dir + "/stderr", args, status_pipe[1], hold_pipe[0]);
    }
    close(status_pipe[1]);
    close(hold_pipe[0]);
    m.hold_fd = hold_pipe[1];
    char status = 1;
    bool reported = read(status_pipe[0], &status, 1) == 1;
    close(status_pipe[0]);
    if (!reported || status != 0)
        die("the monitor did not start: " + read_file(m.dir + "/stderr"));

    m.writer = open_fifo_writer(m.fifo);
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

// Closes the FIFO and waits for the monitor's end: the end of a measured time.
void finish_monitor(monitor *m)
{
    close(m->writer);
    m->writer = -1;
    m->status = wait_status(m->pid, &m->cpu);
}

// Lets the namespace go, and checks that the monitor ended at the end of its
// source and said nothing else.
void release_monitor(monitor *m)
{
    close(m->hold_fd);
    wait_status(m->holder);
    std::string err = read_file(m->dir + "/stderr");
    if (m->status != 1 || err != "ringwatch: unexpected EOF\n")
        std::fprintf(stderr, "warning: monitor run %s ended with status %d, stderr: %s",
                     m->dir.c_str(), m->status, err.c_str());
}

struct stream_result {
    double seconds = 0;
    double cpu = 0;
    long peak_kib = -1;
};

// Feeds the whole stream and waits for the monitor to end: the time from the
// first write to its exit.
stream_result run_monitor_stream(const std::string &config, const std::string &stream,
                                 const std::string &log_dir_arg = "")
{
    monitor m = start_monitor(config, log_dir_arg);
    stream_result r;
    auto t0 = clock_type::now();
    feed(m.writer, stream);
    r.peak_kib = peak_rss_kib(m.pid);   // at most one chunk is left to read
    finish_monitor(&m);
    r.seconds = seconds_since(t0);
    r.cpu = m.cpu;
    release_monitor(&m);
    return r;
}

// ---- the limits ----

struct reader_result {
    double seconds = 0;       // first write to the reader's exit
    double cpu = 0;           // the CPU time it used
    double log_seconds = 0;   // of which in the log writes
};

// The physical limit of reading a stream one byte per read(): a child that
// does nothing else, fed exactly as the monitor is. With a log path it also
// appends a log line to that file for every line it read, as the monitor
// does (open, write, fsync, close): the limit of the design with a call log.
reader_result run_byte_reader(const std::string &stream, const std::string &log_path = "",
                              const std::string &log_line = "")
{
    std::string fifo = root_dir + "/reader.fifo";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0644) < 0)
        die_errno("mkfifo");
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        die_errno("pipe");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        die_errno("fork");
    if (child == 0) {
        int fd = open(fifo.c_str(), O_RDONLY);
        long lines = 0;
        double log_seconds = 0;
        char c;
        while (read(fd, &c, 1) == 1) {
            if (c != '\n')
                continue;
            lines++;
            if (log_path.empty())
                continue;
            auto t0 = clock_type::now();
            int log = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (log < 0 || write(log, log_line.data(), log_line.size()) != static_cast<ssize_t>(log_line.size()))
                _exit(1);
            fsync(log);
            close(log);
            log_seconds += seconds_since(t0);
        }
        (void)!write(report[1], &log_seconds, sizeof log_seconds);
        _exit(lines == count_lines(stream) ? 0 : 1);
    }
    close(report[1]);
    int fd = open_fifo_writer(fifo);
    reader_result r;
    auto t0 = clock_type::now();
    feed(fd, stream);
    close(fd);
    if (wait_status(child, &r.cpu) != 0)
        die("the one-byte reader lost lines");
    r.seconds = seconds_since(t0);
    if (read(report[0], &r.log_seconds, sizeof r.log_seconds) != sizeof r.log_seconds)
        die("the one-byte reader did not report");
    close(report[0]);
    unlink(fifo.c_str());
    return r;
}

// Runs work in a child process, timed as the monitor is: from the moment
// the child is told to start to the moment its exit is seen. (The same loop
// run in this process comes out some 15% faster on a VM, from where its
// wake-ups land; a child is what the monitor and the reader are.)
template <typename F>
double run_in_child(F work, double *cpu)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) < 0)
        die_errno("pipe");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        die_errno("fork");
    if (child == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(1);
        _exit(work() ? 0 : 1);
    }
    close(go[0]);
    auto t0 = clock_type::now();
    write_all(go[1], "g", 1);
    int status = wait_status(child, cpu);
    double s = seconds_since(t0);
    close(go[1]);
    if (status != 0)
        die("a limit loop failed");
    return s;
}

// What each log write of the monitor costs at the least.
double run_log_loop(const std::string &dir, const std::string &line, long count, double *cpu)
{
    std::string path = dir + "/ringwatch-loop.log";
    return run_in_child([&] {
        for (long i = 0; i < count; i++) {
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return false;
            fsync(fd);
            close(fd);
        }
        return true;
    }, cpu);
}

double run_system_loop(long count)
{
    double cpu;
    return run_in_child([&] {
        for (long i = 0; i < count; i++)
            if (std::system("true") != 0)
                return false;
        return true;
    }, &cpu);
}

// The report line a query gets, 5 seconds at most.
std::string query_once(int port, double *latency = nullptr)
{
    auto t0 = clock_type::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die_errno("socket");
    timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string data;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            data.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (latency)
        *latency = seconds_since(t0);
    return data;
}

// The least a query server can do: blocking accept, one write, close. Runs
// in a child until it is killed.
pid_t start_minimal_server(int port, const std::string &reply)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(lfd, MINIMAL_BACKLOG) < 0)
        die_errno("minimal server");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        die_errno("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            sockaddr_in peer {};
            socklen_t len = sizeof peer;
            int fd = accept(lfd, reinterpret_cast<sockaddr *>(&peer), &len);
            if (fd < 0)
                continue;
            (void)!write(fd, reply.data(), reply.size());
            close(fd);
        }
    }
    close(lfd);
    return child;
}

// ---- query load ----

struct query_stats {
    long queries = 0;     // answered within the measuring window
    long answered = 0;    // all of them
    long failed = 0;      // no reply or the wrong one
    long retried = 0;     // took over 0.5 s: a SYN dropped on a full accept queue and sent again
    double seconds = 0;   // the window
    double median = 0;    // seconds, over every query started in the window
    double p99 = 0;
};

double rate(const query_stats &s)
{
    return s.seconds > 0 ? static_cast<double>(s.queries) / s.seconds : 0;
}

// Clients that each query, one query after the other, for duration seconds.
// They start 200 us apart, as independent clients would, so that they do not
// overflow the accept queue with one burst of SYNs. A query still running at
// the end counts in the latencies, not in the rate.
query_stats run_clients(int port, const std::string &reply, int clients, double duration)
{
    std::size_t n = static_cast<std::size_t>(clients);
    std::vector<std::vector<double>> latencies(n);
    std::vector<long> in_window(n, 0), failures(n, 0);
    auto t0 = clock_type::now();
    auto client = [&](std::size_t i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(200 * i));
        while (seconds_since(t0) < duration) {
            double lat;
            if (query_once(port, &lat) != reply)
                failures[i]++;
            latencies[i].push_back(lat);
            if (seconds_since(t0) <= duration)
                in_window[i]++;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; i++)
        threads.emplace_back(client, i);
    for (std::thread &t : threads)
        t.join();
    query_stats s;
    s.seconds = duration;
    std::vector<double> all;
    for (std::size_t i = 0; i < n; i++) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        s.failed += failures[i];
        s.queries += in_window[i];
    }
    std::sort(all.begin(), all.end());
    s.answered = static_cast<long>(all.size()) - s.failed;
    s.retried = static_cast<long>(all.end() - std::lower_bound(all.begin(), all.end(), 0.5));
    if (!all.empty()) {
        s.median = all[all.size() / 2];
        s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return s;
}

// ---- the table ----

struct row {
    std::string name;
    std::string unit;
    double monitor;
    double limit;
    bool higher_is_better;   // a rate; otherwise a cost (memory, latency)
    double goal;             // ratio monitor / limit
    bool judged;             // false: shown for information
};

std::vector<row> rows;
std::vector<std::string> notes;

void add_rate(const std::string &name, double monitor_rate, double limit_rate, double goal, bool judged = true)
{
    rows.push_back({name, "/s", monitor_rate, limit_rate, true, goal, judged});
}

void add_cost(const std::string &name, const std::string &unit, double monitor_cost, double limit_cost,
              double goal, bool judged = true)
{
    rows.push_back({name, unit, monitor_cost, limit_cost, false, goal, judged});
}

void print_table()
{
    std::printf("\n%-44s %12s %12s %7s %8s  %s\n", "measurement", "ringwatch", "limit", "ratio", "goal",
                "result");
    for (const row &r : rows) {
        double ratio = r.limit > 0 ? r.monitor / r.limit : 0;
        bool pass = r.higher_is_better ? ratio >= r.goal : ratio <= r.goal;
        char monitor_text[32], limit_text[32], goal_text[16];
        std::snprintf(monitor_text, sizeof monitor_text, "%.*f%s", r.monitor < 100 ? 2 : 0, r.monitor,
                      r.unit.c_str());
        std::snprintf(limit_text, sizeof limit_text, "%.*f%s", r.limit < 100 ? 2 : 0, r.limit,
                      r.unit.c_str());
        if (r.judged)
            std::snprintf(goal_text, sizeof goal_text, "%s%.2f", r.higher_is_better ? ">=" : "<=", r.goal);
        else
            std::snprintf(goal_text, sizeof goal_text, "-");
        std::printf("%-44s %12s %12s %7.3f %8s  %s\n", r.name.c_str(), monitor_text, limit_text, ratio,
                    goal_text, !r.judged ? "(info)" : pass ? "PASS" : "MISS");
    }
    for (const std::string &n : notes)
        std::printf("  %s\n", n.c_str());
}

// ---- the modes ----

double scale = 1.0;

long scaled(long n)
{
    return std::max(1L, static_cast<long>(static_cast<double>(n) * scale));
}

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
            std::size_t side = (static_cast<std::size_t>(block) + turn) % sides.size();
            times[side].push_back(sides[side]());
        }
    return times;
}

void bench_spine()
{
    std::printf("spine: FIFO lines, monitor against a one-byte reader\n");
    long lines = std::max(4L, scaled(SPINE_LINES) / BLOCKS);
    long calls = std::max(1L, scaled(SPINE_CALLS) / BLOCKS);
    std::string non_calls = non_call_stream(lines);
    std::string accepted = call_stream(calls);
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
    for (int i = 0; i < 500 && idle < 0; i++) {
        sleep_ms(2);
        std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
        std::string exe = read_file("/proc/" + std::to_string(sleeper) + "/comm");
        std::size_t paren = stat.rfind(')');
        if (exe == "sleep\n" && paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0)
            idle = peak_rss_kib(sleeper);
    }
    kill(sleeper, SIGKILL);
    wait_status(sleeper);
    add_cost("spine peak resident memory (VmHWM)", " KiB", static_cast<double>(peak),
             static_cast<double>(idle), 1.5);
}

void bench_log()
{
    std::printf("log: calls with a log directory, monitor against an open/write/fsync/close loop\n");
    long calls = std::max(1L, scaled(LOG_CALLS) / LOG_BLOCKS);
    std::string stream = call_stream(calls);
    const std::string line = "2026/12/18 16:40:01 04930100 45\n";   // a log line's size
    std::string dir = root_dir + "/logs";
    make_dir(dir);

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
            reader_log.push_back(r.log_seconds);
            cpu[3].push_back(r.cpu);
            return r.seconds;
        },
    });
    // The monitor's CPU time includes its start-up: take off that of runs
    // without a line.
    std::vector<double> start_cpu[2];
    for (int i = 0; i < 5; i++) {
        start_cpu[0].push_back(run_monitor_stream("", "", dir).cpu);
        start_cpu[1].push_back(run_monitor_stream("log 45 bench\n", "", dir).cpu);
    }
    for (double &c : cpu[1])
        c -= median_of(start_cpu[0]);
    for (double &c : cpu[2])
        c -= median_of(start_cpu[1]);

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
    add_rate("log (a) vs one-byte reader + loop, calls", n / g, n / r, 0, false);
    add_rate("log (b) vs one-byte reader + loop, calls", n / tg, n / r, 0, false);
    add_cost("log (a) CPU per call vs reader + loop", " us", median_of(cpu[1]) / n * 1e6,
             median_of(cpu[3]) / n * 1e6, 0, false);
}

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

void bench_query()
{
    std::printf("query: clients of the monitor against a minimal accept/write/close server\n");
    monitor m = start_monitor("");
    std::string call = run_sim({"-syslog", "-host", "gateway", "4930100:45"});
    write_all(m.writer, call.data(), call.size());
    std::string reply;
    for (int i = 0; i < 1000 && reply.empty(); i++) {
        reply = query_once(m.port);
        if (reply.empty())
            sleep_ms(2);
    }
    if (reply.empty())
        die("the monitor does not answer with its call");
    int minimal_port = free_port();
    pid_t minimal = start_minimal_server(minimal_port, reply);
    while (query_once(minimal_port) != reply)
        sleep_ms(2);

    double block = QUERY_SECONDS * scale / BLOCKS;
    for (int clients : {1, CONCURRENT_CLIENTS}) {
        std::vector<query_stats> stats[2];   // the minimal server, the monitor
        double cpu[2] = {0, 0};             // the servers' CPU time
        auto run_block = [&](int i, pid_t server, int port) {
            double cpu0 = cpu_seconds(server);
            stats[i].push_back(run_clients(port, reply, clients, block));
            cpu[i] += cpu_seconds(server) - cpu0;
            return 0.0;
        };
        take_turns(BLOCKS, {[&] { return run_block(0, minimal, minimal_port); },
                            [&] { return run_block(1, m.pid, m.port); }});
        double rates[2], medians[2], p99s[2];
        long queries[2] = {0, 0}, retried[2] = {0, 0}, failed[2] = {0, 0};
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
        for (int i = 0; i < 2; i++) {
            answered[i] = 0;
            for (const query_stats &q : stats[i])
                answered[i] += static_cast<double>(q.answered);
        }
        add_cost(name + ", server CPU per query", " us", cpu[1] / answered[1] * 1e6,
                 cpu[0] / answered[0] * 1e6, 0, false);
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
    kill(minimal, SIGKILL);
    wait_status(minimal);
    finish_monitor(&m);
    release_monitor(&m);
}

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
    // The monitor forks into the background; as a subreaper we get it as our
    // child and see its exit.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        die_errno("PR_SET_CHILD_SUBREAPER");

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
