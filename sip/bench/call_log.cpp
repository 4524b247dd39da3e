// call_log.cpp - follows the call log with inotify: the monitor appends and
// flushes one line per call, and each line is stamped when it is read.

#include "call_log.h"

#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

// Stamps log lines with wall-clock time as a background thread finds them: inotify wakes run, and
// read_new takes in what was appended since the last offset. The stop method joins the thread
// before its own final read, so read_new never runs twice at once and the plain counters and map
// need no lock.
long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

call_log_follower::~call_log_follower()
{
    stop();
}

bool call_log_follower::start(const std::string &dir, const std::string &name)
{
    path_ = dir + "/" + name;
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 || inotify_add_watch(inotify_, dir.c_str(), IN_CREATE | IN_MODIFY) < 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void call_log_follower::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (inotify_ >= 0) {
        read_new();
        close(inotify_);
        inotify_ = -1;
    }
}

void call_log_follower::run()
{
    char events[4096];
    while (!stopping_) {
        pollfd p {inotify_, POLLIN, 0};
        // The 100 ms limit lets the loop notice stopping_ when nothing is written.
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Events only serve as a wake-up; they are drained until the non-blocking read finds none.
        while (read(inotify_, events, sizeof events) > 0) {
        }
        read_new();
    }
}

void call_log_follower::read_new()
{
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // One stamp serves all lines completed in this pass.
    long long t = now_us();
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, offset_)) > 0) {
        offset_ += n;
        partial_.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t start = 0;
    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
        std::istringstream f(partial_.substr(start, nl - start));
        start = nl + 1;
        std::string date, time, caller, called;
        if (!(f >> date >> time >> caller >> called)) {
            malformed++;
            continue;
        }
        // emplace leaves an existing entry alone, so a repeated caller keeps its first time.
        if (!first_seen.emplace(caller, t).second)
            repeated++;
        lines++;
    }
    partial_.erase(0, start);
}
