// report.cpp - the one place that writes messages.
//
// A message goes one of three ways: exclusive (the system log in syslog
// mode, otherwise the console), both (the system log in syslog mode and
// standard error always), or console only (perror, never the system log).

#include "ringwatch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

constexpr std::size_t MESSAGE_LEN = 2048;   // holds the longest message: a configuration line and its prefix

void copy_text(char *dst, std::size_t size, const char *src)
{
    std::size_t n = std::strlen(src);
    if (n >= size)
        n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void open_system_log()
{
    openlog("ringwatch", LOG_PID, LOG_USER);
}

// Exclusive way for call and command reports: LOG_INFO in syslog mode,
// otherwise "ringwatch: <text>\n" on standard output.
void report(int priority, const char *fmt, ...)
{
    char text[MESSAGE_LEN];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    if (syslog_mode)
        syslog(priority, "%s", text);
    else
        std::fprintf(stdout, "ringwatch: %s\n", text);
}

// Exclusive way for configuration warnings: "<what>: <text>" at LOG_WARNING,
// otherwise "ringwatch: warning: <what>: <text>" on standard error, with a
// line end added only where the text has lost its own.
void report_warning(const char *what, const char *text, bool add_newline)
{
    if (syslog_mode)
        syslog(LOG_WARNING, "%s: %s", what, text);
    else
        std::fprintf(stderr, "ringwatch: warning: %s: %s%s", what, text, add_newline ? "\n" : "");
}

// Both ways, for errors: LOG_ERR in syslog mode, and standard error always,
// with the "ringwatch: " prefix where the message carries one.
void report_error(bool prefixed, const char *fmt, ...)
{
    char text[MESSAGE_LEN];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    if (syslog_mode)
        syslog(LOG_ERR, "%s", text);
    std::fprintf(stderr, "%s%s\n", prefixed ? "ringwatch: " : "", text);
}

void report_socket_error()
{
    int saved = errno;
    if (syslog_mode)
        syslog(LOG_ERR, "socket: %m");
    errno = saved;
    std::perror("socket");
}

void fatal_perror(const char *word)
{
    std::perror(word);
    std::exit(1);
}
