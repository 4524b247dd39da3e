// report.cpp - messages on standard error, one line each.

#include "report.h"

#include <cstdarg>
#include <cstdio>

void mqtt_report(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // one write, so that lines of two processes never mix in the journal
    std::fprintf(stderr, "ringwatch-mqtt: %s\n", text);
    std::fflush(stderr);
}
