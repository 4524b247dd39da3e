// report.h - the one place ringwatch-sip's messages go through: the system
// log (identity "ringwatch-sip") or standard error.
#pragma once

#include <syslog.h>

#define SIP_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

void sip_report_to_syslog();
void sip_report(int priority, const char *fmt, ...) SIP_PRINTF_LIKE(2, 3);
