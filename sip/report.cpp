// report.cpp - messages to the system log or to standard error.

#include "report.h"

#include <cstdarg>
#include <cstdio>

static bool to_syslog = false;
static FILE *console = nullptr;     // standard error while libre's is quiet
static char identity[64] = "ringwatch-sip";   // the system log keeps a pointer to it

void feed_report_line(const char *line)
{
    std::snprintf(identity, sizeof identity, "ringwatch-sip@%s", line);
}

void feed_report_to_syslog()
{
    openlog(identity, LOG_PID, LOG_DAEMON);
    to_syslog = true;
}

void feed_report(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (to_syslog) {
        vsyslog(priority, fmt, ap);
    } else {
        FILE *out = console ? console : stderr;
        std::fprintf(out, "%s: ", identity);
        std::vfprintf(out, fmt, ap);
        std::fputc('\n', out);
    }
    va_end(ap);
}

// libre writes to the stream stderr on its own (decode errors, unmatched
// messages, descriptors left open): that stream goes to /dev/null while
// these messages keep the real one.
void feed_report_quiet_library()
{
    if (console)
        return;
    FILE *null = std::fopen("/dev/null", "we");
    if (!null)
        return;
    console = stderr;
    stderr = null;
}

void feed_report_library_restore()
{
    if (!console)
        return;
    std::fclose(stderr);
    stderr = console;
    console = nullptr;
}
