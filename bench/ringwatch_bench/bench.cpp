// bench.cpp - the basics of ringwatch_bench (bench.h).

#include "bench.h"

#include "ports.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Holds the process, write and timing helpers that the benchmark's modes and limit runs build on.
// Errors the helpers cannot retry end the whole benchmark with status 2 through die, so callers
// mostly go on without checks of their own. CPU time comes from two places: wait_status gets it
// when a child is reaped, cpu_seconds while a process still runs.
std::string root_dir;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "ringwatch_bench: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void die_errno(const std::string &what)
{
    die(what + ": " + std::strerror(errno));
}

void make_dir_or_die(const std::string &path)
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
    // A write may take only part of the data, so the loop goes on with the rest; an interrupted
    // one is repeated unchanged.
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

void feed(int fd, const std::string &stream)
{
    // The last chunk may be shorter: 150000 bytes go in as 65536, 65536 and 18928.
    for (std::size_t at = 0; at < stream.size(); at += WRITE_CHUNK)
        write_all(fd, stream.data() + at, std::min(WRITE_CHUNK, stream.size() - at));
}

int bench_port()
{
    int lock;
    std::string why;
    int port = reserve_port(&lock, &why);
    if (port == 0)
        die(why);
    return port;
}

pid_t fork_or_die()
{
    // Output still buffered would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die_errno("fork");
    return pid;
}

int wait_status(pid_t pid, double *cpu)
{
    int status;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            die_errno("wait4");
    }
    if (cpu)
        *cpu = cpu_seconds_of(usage);
    return decode_status(status);
}

int open_writer_or_die(const std::string &path)
{
    int fd = open_fifo_writer(path);
    if (fd < 0)
        die_errno("no reader opened " + path);
    return fd;
}

double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last ')'. Two characters further on is field 3, the state.
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++)   // utime and stime are fields 14 and 15
        if (i >= 14)
            ticks += std::strtod(field.c_str(), nullptr);
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
