// report.cpp - messages to the system log or to standard error.

#include "report.h"

#include <cstdarg>
#include <cstdio>

static bool to_syslog = false;

void feed_report_to_syslog()
{
    openlog("ringwatch-sip", LOG_PID, LOG_DAEMON);
    to_syslog = true;
}

void feed_report(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (to_syslog) {
        vsyslog(priority, fmt, ap);
    } else {
        std::fputs("ringwatch-sip: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
    }
    va_end(ap);
}
