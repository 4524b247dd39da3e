// queue.cpp - the calls on disk: appended as they come, the file rewritten
// through a temporary and a rename when one goes.

#include "queue.h"
#include "messages.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

static void write_all(call_queue *q)
{
    std::string tmp = q->path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        mqtt_report("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return;
    }
    std::string text;
    for (const std::string &l : q->lines)
        text += l + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || rename(tmp.c_str(), q->path.c_str()) != 0) {
        mqtt_report("cannot write %s: %s", q->path.c_str(), std::strerror(ok ? errno : err));
        unlink(tmp.c_str());
    }
}

int queue_load(call_queue *q, const std::string &state_dir, std::size_t limit, std::string *error)
{
    q->path = state_dir + "/queue";
    q->limit = limit;
    q->lines.clear();
    std::ifstream in(q->path);
    if (!in) {
        if (errno == ENOENT)
            return 0;
        *error = "cannot read " + q->path + ": " + std::strerror(errno);
        return -1;
    }
    unsigned long bad = 0;
    for (std::string line; std::getline(in, line);) {
        call_text call;
        if (parse_call_line(line, &call))
            q->lines.push_back(line);
        else
            bad++;
    }
    if (bad)
        mqtt_report("%s: %lu lines that are no calls dropped", q->path.c_str(), bad);
    while (q->lines.size() > q->limit) {
        q->lines.pop_front();
        q->dropped++;
    }
    if (bad || q->dropped)
        write_all(q);
    return 0;
}

void queue_push(call_queue *q, const std::string &line)
{
    if (q->lines.size() >= q->limit) {
        // the head in flight stays: the library sends it again itself
        auto oldest = q->lines.begin() + (q->head_in_flight ? 1 : 0);
        if (oldest != q->lines.end()) {
            q->lines.erase(oldest);
            q->dropped++;
            q->lines.push_back(line);
            write_all(q);
            return;
        }
    }
    q->lines.push_back(line);
    int fd = open(q->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string text = line + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        mqtt_report("cannot write %s: %s", q->path.c_str(), std::strerror(errno));
    if (fd >= 0)
        close(fd);
}

void queue_pop(call_queue *q)
{
    if (!q->lines.empty())
        q->lines.pop_front();
    q->head_in_flight = false;
    write_all(q);
}
