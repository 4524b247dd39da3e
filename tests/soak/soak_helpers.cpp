// soak_helpers.cpp - the soak run's small helpers (soak_helpers.h).

#include "soak_helpers.h"

#include "helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

// Small probes and text helpers for the soak run, most of them independent of each other. Process
// and TCP figures are read afresh from /proc on each call, and fd_count and tcp_ext give -1 when
// they find nothing.
int fd_count(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

long rss_kb(pid_t pid)
{
    return proc_status_kib(pid, "VmRSS");
}

long tcp_ext(const std::string &name)
{
    std::ifstream f("/proc/net/netstat");
    std::string names, values;
    // The file holds pairs of lines, names and then values, matched by position: the third word of
    // one belongs to the third of the other.
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.compare(0, 7, "TcpExt:") != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::strtol(value.c_str(), nullptr, 10);
    }
    return -1;
}

bool has_child(pid_t pid)
{
    return find_child(pid) > 0;
}

bool in_mount_namespace(pid_t pid, const std::function<bool()> &fn)
{
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return false;
    // Otherwise a flush within fn could write the parent's pending output a second time.
    std::fflush(nullptr);
    pid_t child = fork();
    // setns refuses a mount namespace to a multi-threaded process, but the forked child has one
    // thread. Only fn's result comes back, as the exit status; its changes to memory are lost.
    if (child == 0)
        _exit(setns(ns, CLONE_NEWNS) == 0 && fn() ? 0 : 1);
    close(ns);
    int status = 0;
    // An interrupted wait would leave status at 0, which reads as success, hence the retry.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

time_t parse_when(const std::string &when)
{
    tm t {};
    if (std::sscanf(when.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        return -1;
    // tm counts years from 1900 and months from 0: 2026/12 becomes 126 and 11.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // Lets mktime work out whether daylight saving applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += "  " + l + "\n";
    return s;
}
