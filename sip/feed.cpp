// feed.cpp - the non-blocking writer into the monitor's FIFO, with its
// bounded queue and the libre timer that retries it.

#include "feed.h"
#include "number.h"
#include "report.h"

#include <re.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>

#include <fcntl.h>
#include <unistd.h>

constexpr unsigned FEED_RETRY_MS = 100;   // while lines wait for the monitor

// Several feeds (one per line) write into the one FIFO: a write of at most
// PIPE_BUF bytes is never mixed with another's.
static_assert(CALL_LINE_LEN <= PIPE_BUF, "a call line is one atomic write");

enum class fifo_state { ok, no_fifo, no_reader, full };

static std::string fifo_path;
static std::size_t queue_max = 1;
static std::deque<std::string> queue;
static int fifo_fd = -1;
static unsigned long dropped_total = 0;
static unsigned long dropped_now = 0;      // since the queue was last emptied
static fifo_state state = fifo_state::ok;
static struct tmr retry_tmr;
static bool tmr_ready = false;

// One message per change of state, so a monitor away for hours gives two.
static void set_state(fifo_state s, int err)
{
    if (s == state)
        return;
    switch (s) {
    case fifo_state::ok:
        break;
    case fifo_state::no_fifo:
        feed_report(LOG_WARNING, "cannot open %s: %s; calls wait", fifo_path.c_str(), std::strerror(err));
        break;
    case fifo_state::no_reader:
        feed_report(LOG_WARNING, "%s has no reader; calls wait", fifo_path.c_str());
        break;
    case fifo_state::full:
        feed_report(LOG_WARNING, "%s is full; calls wait", fifo_path.c_str());
        break;
    }
    state = s;
}

static bool open_fifo()
{
    if (fifo_fd >= 0)
        return true;
    fifo_fd = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd >= 0) {
        set_state(fifo_state::ok, 0);
        return true;
    }
    set_state(errno == ENXIO ? fifo_state::no_reader : fifo_state::no_fifo, errno);
    return false;
}

// One write for one line: a pipe takes a line shorter than PIPE_BUF whole
// or not at all, so lines from several writers never mix.
static bool write_line(const std::string &line)
{
    if (!open_fifo())
        return false;
    ssize_t n = write(fifo_fd, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
        set_state(fifo_state::ok, 0);
        return true;
    }
    int err = errno;
    if (n >= 0) {
        // Not a pipe after all (a regular file, say): what was written stays.
        feed_report(LOG_ERR, "short write to %s", fifo_path.c_str());
        return true;
    }
    if (err == EAGAIN) {
        set_state(fifo_state::full, err);
    } else {
        close(fifo_fd);
        fifo_fd = -1;
        set_state(err == EPIPE ? fifo_state::no_reader : fifo_state::no_fifo, err);
    }
    return false;
}

// Retries while lines wait, and while the FIFO is not open: a monitor that
// reads it without a holder waits in its open until a writer comes.
static void retry(void *)
{
    open_fifo();
    if (feed_flush() > 0 || fifo_fd < 0)
        tmr_start(&retry_tmr, FEED_RETRY_MS, retry, nullptr);
}

static void arm_retry()
{
    if (!tmr_ready) {
        tmr_init(&retry_tmr);
        tmr_ready = true;
    }
    if (!tmr_isrunning(&retry_tmr))
        tmr_start(&retry_tmr, FEED_RETRY_MS, retry, nullptr);
}

void feed_init(const char *path, std::size_t queue_size)
{
    feed_close();
    fifo_path = path;
    queue_max = queue_size > 0 ? queue_size : 1;
    queue.clear();
    dropped_total = dropped_now = 0;
    state = fifo_state::ok;
    if (!open_fifo())
        arm_retry();
}

std::size_t feed_flush()
{
    while (!queue.empty() && write_line(queue.front()))
        queue.pop_front();
    if (queue.empty()) {
        if (dropped_now > 0)
            feed_report(LOG_WARNING, "%lu call lines dropped while the queue was full", dropped_now);
        dropped_now = 0;
    }
    return queue.size();
}

void feed_write(const char *line, std::size_t len)
{
    if (queue.size() >= queue_max) {
        if (dropped_now == 0)
            feed_report(LOG_WARNING, "queue full (%zu call lines): dropping calls until the monitor reads again",
                   queue_max);
        dropped_now++;
        dropped_total++;
    } else {
        queue.emplace_back(line, len);
    }
    if (feed_flush() > 0)
        arm_retry();
}

std::size_t feed_pending()
{
    return queue.size();
}

unsigned long feed_dropped()
{
    return dropped_total;
}

void feed_close()
{
    if (tmr_ready)
        tmr_cancel(&retry_tmr);
    if (fifo_fd >= 0)
        close(fifo_fd);
    fifo_fd = -1;
}
