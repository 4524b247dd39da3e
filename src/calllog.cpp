// calllog.cpp - the log targets and the call log files.

#include "ringwatch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

target_entry target_table[MAX_TARGETS];
int target_count = 0;

// Forms "<log_dir>/ringwatch-<name>.log", or "<log_dir>/ringwatch.log"
// without a name. A path that does not fit is refused: cut, it would name
// another file.
static bool log_path(char *buf, std::size_t size, const char *name)
{
    int n = name ? std::snprintf(buf, size, "%s/ringwatch-%s.log", log_dir, name)
                 : std::snprintf(buf, size, "%s/ringwatch.log", log_dir);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Makes a new name in the log directory durable: the file's own fsync
// does not cover the directory entry that points to it.
static void sync_log_dir()
{
    int fd = open(log_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

// Opens a log file with these flags and O_CREAT, telling whether the open
// made the file: only then does its directory need a flush as well.
static int open_log(const char *path, int flags, bool *created)
{
    *created = false;
    int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    if (errno == EEXIST)   // made by someone else in between
        fd = open(path, flags | O_CLOEXEC);
    return fd;
}

// Appends one line to a log file and flushes it to the medium before the
// call goes on: its own fsync, never sync(), which would wait for every
// other process's data as well. A write that does not go through whole (a
// full file system) is taken back, so the file never holds a torn line.
static void append_line(const char *path, const char *line)
{
    bool created;
    int fd = open_log(path, O_WRONLY | O_APPEND, &created);
    if (fd < 0)
        return;
    std::size_t len = std::strlen(line);
    ssize_t n = write(fd, line, len);
    struct stat st {};
    if (n > 0 && static_cast<std::size_t>(n) < len && fstat(fd, &st) == 0)
        (void)!ftruncate(fd, st.st_size - n);
    (void)fsync(fd);
    close(fd);
    if (created)
        sync_log_dir();
}

// Registers a target; its file is emptied later, by empty_target_files.
void register_target(const char *name)
{
    if (find_target(name) >= 0 || target_count == MAX_TARGETS)
        return;
    target_entry *t = &target_table[target_count++];
    copy_text(t->name, sizeof t->name, name);
    std::memset(&t->last, 0, sizeof t->last);
}

// Empties (or makes) every registered target's file. Start-up calls it only
// once the source is open and the port bound, so that a start that fails
// leaves the call logs as they were.
void empty_target_files()
{
    if (!log_dir)
        return;
    bool any_created = false;
    for (int i = 0; i < target_count; i++) {
        char path[PATH_LEN];
        if (!log_path(path, sizeof path, target_table[i].name))
            continue;
        bool created;
        int fd = open_log(path, O_WRONLY | O_TRUNC, &created);
        if (fd < 0)
            continue;
        (void)fsync(fd);
        close(fd);
        any_created = any_created || created;
    }
    if (any_created)
        sync_log_dir();
}

int find_target(const char *name)
{
    for (int i = 0; i < target_count; i++)
        if (std::strcmp(target_table[i].name, name) == 0)
            return i;
    return -1;
}

void update_target_call(const char *name, const char *when, const char *caller, const char *called)
{
    int i = find_target(name);
    if (i < 0)
        return;
    call_record *rec = &target_table[i].last;
    copy_text(rec->when, sizeof rec->when, when);
    copy_text(rec->caller, sizeof rec->caller, caller);
    copy_text(rec->called, sizeof rec->called, called);
}

int find_log_rule(const char *called)
{
    for (int i = 0; i < log_rule_count; i++)
        if (std::strcmp(log_rules[i].called, called) == 0)
            return i;
    return -1;
}

// The first log rule for the called number takes the call into each of its
// targets' files; without one, the call goes into the general file.
void log_call(const char *when, const char *caller, const char *called)
{
    char line[LINE_LEN];
    std::snprintf(line, sizeof line, "%s %s %s\n", when, caller, called);
    char path[PATH_LEN];

    int r = find_log_rule(called);
    if (r < 0) {
        if (log_path(path, sizeof path, nullptr))
            append_line(path, line);
        return;
    }
    for (const char *target : log_rules[r].targets) {
        if (!target[0])
            break;
        if (log_path(path, sizeof path, target))
            append_line(path, line);
        update_target_call(target, when, caller, called);
    }
}
