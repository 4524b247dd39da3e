// report.h - the one place ringwatch-sip's messages go through: the system
// log (identity "ringwatch-sip", or "ringwatch-sip@NAME" for a line of
// several) or standard error, where the identity leads every message.
#pragma once

#include <syslog.h>

#define FEED_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

// Before feed_report_to_syslog: the messages are those of line NAME (at
// most 32 characters).
void feed_report_line(const char *line);
void feed_report_to_syslog();
void feed_report(int priority, const char *fmt, ...) FEED_PRINTF_LIKE(2, 3);

// While quiet, what libre writes on standard error goes nowhere; these
// messages still go where they went.
void feed_report_quiet_library();
void feed_report_library_restore();
