// soak_helpers.h - the soak run's small helpers: a process's descriptors
// and memory, the kernel's TCP counters, the monitor's mount namespace, and
// texts. (Waits, files and date-time texts come from the harness, helpers.h.)
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// Open descriptors of process pid; -1 if it is not there.
int fd_count(pid_t pid);
// Its resident memory (VmRSS) in kB; -1 if not there.
long rss_kb(pid_t pid);
// A counter of the TcpExt line of /proc/net/netstat (this network namespace).
long tcp_ext(const std::string &name);
// Whether process pid has a child (the shell of a command it runs).
bool has_child(pid_t pid);
// Runs fn in a child process that has joined the mount namespace of pid.
bool in_mount_namespace(pid_t pid, const std::function<bool()> &fn);
// A date-time text "yyyy/mm/dd hh:mm:ss" as local time; -1 if it is none.
time_t parse_when(const std::string &when);
bool all_digits(const std::string &s);
// The lines, each indented and ended, for a failure message.
std::string join(const std::vector<std::string> &lines);
