// unit_syslog.h - syslog calls made inside the unit test executable.
//
// config_test.cpp defines syslog(3) and its relatives in the executable, so
// the daemon's calls from the static library land there instead of in the C
// library: each call is recorded with its priority and formatted text and
// goes nowhere else.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct syslog_entry {
    int priority;
    std::string text;
};

inline bool operator==(const syslog_entry &a, const syslog_entry &b)
{
    return a.priority == b.priority && a.text == b.text;
}

inline std::ostream &operator<<(std::ostream &os, const syslog_entry &e)
{
    return os << "(" << e.priority << ", \"" << e.text << "\")";
}

// The calls recorded since the last clear().
std::vector<syslog_entry> &captured_syslog();
