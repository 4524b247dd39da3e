// flush_bench - what one logged call costs while another process writes a
// few gigabytes: the call log line flushed with sync(), which waits for
// every file system's dirty data, against fsync() of the log file alone.
//
// usage: flush_bench [GIGABYTES] [SAMPLES] [DIR]
//
// A child writes GIGABYTES (4) into a file in DIR (/var/tmp, a real disk
// rather than a tmpfs) without ever flushing it, over and over, as a backup
// would. Meanwhile the parent appends one call log line at a time to a file
// in the same directory, alternating the two ways the monitor could flush
// it, SAMPLES (10) times each, and prints the median and the worst time of
// each way, with the same figures measured first without the load.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

const char call_line[] = "2026/12/18 16:31:39 0301 45\n";

// One call log line as the monitor writes it, then flushed: with fsync of
// the file, or with sync of everything. Its time in seconds.
double log_one_call(const std::string &path, bool use_fsync)
{
    auto t0 = clock_type::now();
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (write(fd, call_line, sizeof call_line - 1) != static_cast<ssize_t>(sizeof call_line - 1)) {
        std::perror("write");
        std::exit(1);
    }
    if (use_fsync)
        fsync(fd);
    close(fd);
    if (!use_fsync)
        sync();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Writes gigabytes into path again and again, never flushing, until killed.
[[noreturn]] void write_load(const std::string &path, double gigabytes)
{
    std::vector<char> block(1 << 20, 'x');
    const long blocks = static_cast<long>(gigabytes * 1024);
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            _exit(1);
        for (long i = 0; i < blocks; i++)
            if (write(fd, block.data(), block.size()) < 0)
                _exit(1);
        close(fd);
    }
}

struct figures {
    double median;
    double worst;
};

figures summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

// SAMPLES logged calls each way, in turns, so that both meet the same load.
void measure(const char *what, const std::string &log, int samples)
{
    std::vector<double> with_sync, with_fsync;
    for (int i = 0; i < samples; i++) {
        with_sync.push_back(log_one_call(log, false));
        with_fsync.push_back(log_one_call(log, true));
    }
    figures s = summarize(with_sync), f = summarize(with_fsync);
    std::printf("%-28s sync: median %8.3f ms, worst %8.3f ms   fsync: median %8.3f ms, worst %8.3f ms\n", what,
                s.median * 1e3, s.worst * 1e3, f.median * 1e3, f.worst * 1e3);
    std::fflush(stdout);
}

}   // namespace

int main(int argc, char **argv)
{
    double gigabytes = argc > 1 ? std::strtod(argv[1], nullptr) : 4;
    int samples = argc > 2 ? std::atoi(argv[2]) : 10;
    std::string dir = argc > 3 ? argv[3] : "/var/tmp";
    if (gigabytes <= 0 || samples <= 0) {
        std::fprintf(stderr, "usage: flush_bench [GIGABYTES] [SAMPLES] [DIR]\n");
        return 2;
    }
    char pattern[] = "/flush_bench.XXXXXX";
    std::string work = dir + pattern;
    if (!mkdtemp(work.data())) {
        std::perror(work.c_str());
        return 1;
    }
    const std::string log = work + "/ringwatch.log", load = work + "/load";

    std::printf("flush_bench: one logged call, sync() against fsync(), %d samples each, in %s\n", samples,
                work.c_str());
    measure("without load", log, samples);

    pid_t writer = fork();
    if (writer == 0)
        write_load(load, gigabytes);
    // Let the load build up dirty pages before the first sample.
    sleep(3);
    char what[64];
    std::snprintf(what, sizeof what, "while %.1f GB are written", gigabytes);
    measure(what, log, samples);

    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    unlink(load.c_str());
    unlink(log.c_str());
    rmdir(work.c_str());
    return 0;
}
