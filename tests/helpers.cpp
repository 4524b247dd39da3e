// helpers.cpp - the harness's small helpers (helpers.h).

#include "helpers.h"

#include "failure.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A write to a FIFO or socket whose reader is gone must fail, not end the test.
const bool sigpipe_ignored = [] {
    // This runs during static initialization. A write with no reader then returns -1 with EPIPE.
    // An ignored signal stays ignored across fork and exec, so child processes start with it
    // ignored too unless they reset it.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}   // namespace

steady::time_point deadline_after(int ms)
{
    return steady::now() + std::chrono::milliseconds(ms);
}

int ms_left(steady::time_point deadline)
{
    // The cast drops fractions, so with 0.9 ms to go this already gives 0, and callers that test
    // for 0 may stop up to a millisecond early.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string make_temp_dir()
{
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/ringwatch-test.XXXXXX";
    if (!mkdtemp(tmpl)) {
        harness_failure(std::string("mkdtemp: ") + std::strerror(errno));
        // An empty string here would turn a caller's path + "/x" into "/x" in the root directory;
        // below this name, opens and creates should simply fail.
        return "/nonexistent";
    }
    return tmpl;
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

pid_t find_child(pid_t self, pid_t skip)
{
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    pid_t found = 0;
    while (dirent *e = readdir(d)) {
        char *end;
        long n = std::strtol(e->d_name, &end, 10);
        // Names that are not wholly a number, such as "self", leave *end set and are skipped.
        if (*end || n <= 0 || n == skip)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", n);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open; it is passed over, not treated as
        // an error.
        if (fd < 0)
            continue;
        char buf[512];
        ssize_t len = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (len <= 0)
            continue;
        buf[len] = '\0';
        // The command name stands in parentheses and may itself hold spaces or ')', so parsing
        // starts after the last one: "42 (a) b) S 7" gives state S and parent 7.
        const char *paren = std::strrchr(buf, ')');
        char state;
        int ppid;
        if (paren && std::sscanf(paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
            found = static_cast<pid_t>(n);
            break;
        }
    }
    closedir(d);
    return found;
}

long proc_status_kib(pid_t pid, const std::string &name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

int open_fifo_writer(const std::string &path, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // Without O_NONBLOCK this open would block until a reader came, whatever the time-out.
        // With it, a FIFO without a reader fails with ENXIO, the one error worth retrying.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Back to blocking mode, so that later writes wait when the FIFO is full instead of
            // failing with EAGAIN.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || ms_left(deadline) == 0)
            return -1;
        sleep_ms(2);
    }
}

bool is_date_time(const std::string &text, std::size_t at)
{
    static const char shape[] = "dddd/dd/dd dd:dd:dd";
    if (text.size() < at + sizeof shape - 1)
        return false;
    for (std::size_t k = 0; k + 1 < sizeof shape; ++k) {
        char c = text[at + k];
        // Only the shape counts, not the ranges: "9999/99/99 99:99:99" passes.
        if (shape[k] == 'd' ? !(c >= '0' && c <= '9') : c != shape[k])
            return false;
    }
    return true;
}

std::string mask_timestamps(const std::string &text)
{
    static const char mask[] = "YYYY/MM/DD HH:MM:SS";
    constexpr std::size_t len = sizeof mask - 1;
    std::string out = text;
    for (std::size_t i = 0; i + len <= out.size(); ++i) {
        if (is_date_time(out, i)) {
            // The mask is as long as the text it replaces, 19 characters, so later positions stay
            // valid. A match at 5 sets i to 23, and the loop goes on at 24.
            out.replace(i, len, mask);
            i += len - 1;
        }
    }
    return out;
}

std::string stamp_of(const std::string &out, const std::string &caller, const std::string &called)
{
    std::smatch m;
    // caller and called become part of the pattern, so regex special characters in them are not
    // matched literally.
    std::regex re("ringwatch: incoming call: (\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) " + caller +
                  " -> " + called + "\n");
    if (!std::regex_search(out, m, re)) {
        harness_failure("no report of " + caller + " -> " + called + " in:\n" + out);
        return "?";
    }
    return m[1];
}

int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A daemon ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

double cpu_seconds_of(const rusage &usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST)
        harness_failure("mkdir " + path + ": " + std::strerror(errno));
}

bool wait_for(const std::function<bool()> &done, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    while (!done()) {
        // One last check after the deadline, since the condition may have come true during the
        // final sleep.
        if (ms_left(deadline) == 0)
            return done();
        sleep_ms(5);
    }
    return true;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing flushes the buffer, so a write error that shows only then, such as a full disk,
    // still reaches fail().
    f.close();
    return !f.fail();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool holds_open(pid_t pid, const std::string &path)
{
    struct stat want {};
    if (stat(path.c_str(), &want) < 0)
        return false;
    std::error_code ec;
    // With ec, a process that is gone or unreadable gives an empty listing rather than an
    // exception.
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        // stat follows the descriptor's link to the open file itself, so device and inode decide,
        // not the link's text.
        if (stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            return true;
    }
    return false;
}
