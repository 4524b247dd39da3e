// ringwatch-fifo - holds the monitor's FIFO open.
//
//   ringwatch-fifo FIFO
//
// Opens FIFO for reading and writing, so that it always has a writer: the
// system logger or a feed closing its end (rsyslog on SIGHUP, a restart, an
// upgrade) never gives the monitor an end of file. It never reads, so the
// monitor stays the only reader, and lines written while the monitor is
// away wait in the pipe. The pipe is enlarged to the most the system allows
// an unprivileged process (/proc/sys/fs/pipe-max-size, 1 MiB by default,
// some 16,000 call lines), so that a writer finds it full only after a long
// absence of the monitor. Runs until SIGTERM or SIGINT, then exits 0.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage_text[] = "usage: ringwatch-fifo FIFO\n"
                          "  holds FIFO open for reading and writing until SIGTERM\n";

// The largest pipe an unprivileged process may ask for; 0 if unknown.
int pipe_max_size()
{
    std::FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "re");
    if (!f)
        return 0;
    int size = 0;
    if (std::fscanf(f, "%d", &size) != 1)
        size = 0;
    std::fclose(f);
    return size;
}

// Prints text; status if that went through, else 1.
int print_status(std::FILE *to, const char *text, int status)
{
    bool written = std::fputs(text, to) >= 0;
    written = std::fflush(to) == 0 && written;
    return written ? status : 1;
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return print_status(stdout, usage_text, 0);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return print_status(stdout, "ringwatch-fifo " RINGWATCH_VERSION "\n", 0);
    if (argc != 2 || argv[1][0] == '-')
        return print_status(stderr, usage_text, 2);
    const char *path = argv[1];

    // Blocked before the open, so that a stop right after the start is
    // still taken by sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    // Opening a FIFO for reading and writing never waits for the other end.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "ringwatch-fifo: cannot hold %s: %s\n", path,
                     fd < 0 ? std::strerror(errno) : "not a FIFO");
        return 1;
    }
    if (int size = pipe_max_size(); size > 0)
        (void)fcntl(fd, F_SETPIPE_SZ, size);

    int sig;
    while (sigwait(&stop, &sig) != 0) {
    }
    return 0;
}
