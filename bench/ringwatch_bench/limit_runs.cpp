// limit_runs.cpp - the limits the monitor is measured against (limit_runs.h).

#include "limit_runs.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

// Runs the cheapest counterparts of the monitor's work in child processes: a reader of single
// bytes, a log write loop, a system() loop and a bare TCP server. The reader and the loops are
// waited for, and their elapsed time is returned; the server keeps running, and the caller must
// kill it by the returned pid. In the reader's run the FIFO carries the input, while a pipe brings
// the time spent on log writes back to the parent.
reader_result run_byte_reader(const std::string &stream, const std::string &log_path,
                              const std::string &log_line)
{
    std::string fifo = root_dir + "/reader.fifo";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0644) < 0)
        die_errno("mkfifo");
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        die_errno("pipe");
    pid_t child = fork_or_die();
    if (child == 0) {
        int fd = open(fifo.c_str(), O_RDONLY);
        long lines = 0;
        double log_seconds = 0;
        char c;
        // Ends when read gives 0, which happens once the parent has closed the FIFO's writing end.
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
        // The child has its own copy of the stream from the fork, so it can check its count itself
        // and report a mismatch as exit status 1.
        _exit(lines == count_lines(stream) ? 0 : 1);
    }
    // With the parent's copy closed, the read of the report gets end of file rather than blocking
    // if the child wrote nothing.
    close(report[1]);
    // Returns once the child has the FIFO open, which keeps the fork and the child's start out of
    // the elapsed time.
    int fd = open_writer_or_die(fifo);
    reader_result r;
    auto t0 = clock_type::now();
    feed(fd, stream);
    // The child waits for this end of file; without it wait_status would never return.
    close(fd);
    if (wait_status(child, &r.cpu) != 0)
        die("the one-byte reader lost lines");
    r.seconds = seconds_since(t0);
    // The report is one double, small enough to wait in the pipe, so the child could write it and
    // exit before anyone read it.
    if (read(report[0], &r.log_seconds, sizeof r.log_seconds) != sizeof r.log_seconds)
        die("the one-byte reader did not report");
    close(report[0]);
    unlink(fifo.c_str());
    return r;
}

double run_log_loop(const std::string &dir, const std::string &line, long count, double *cpu)
{
    std::string path = dir + "/ringwatch-loop.log";
    return run_in_child([&] {
        for (long i = 0; i < count; i++) {
            // Opened and closed again for every line, because that is part of the cost being
            // measured. A failure returns false, which run_in_child turns into a fatal error.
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

pid_t start_minimal_server(int port, const std::string &reply)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket listens before the fork, so clients can already connect while the child is still
    // on its way to accept.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(lfd, MINIMAL_BACKLOG) < 0)
        die_errno("minimal server");
    pid_t child = fork_or_die();
    if (child == 0) {
        // The loop below never ends, so the kernel is asked to kill the server if the benchmark
        // exits early, for instance through die.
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
    // The child alone now holds the listener, so killing it also closes the port.
    close(lfd);
    return child;
}
