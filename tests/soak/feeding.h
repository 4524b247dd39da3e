// feeding.h - feeding lines to the monitor of a soak run through
// ringwatch-sim, and what it must write for them.
#pragma once

#include <string>
#include <vector>

#include "call_logs.h"
#include "daemon_run.h"

// A caller number never used before in this run.
std::string fresh_caller();
// Runs ringwatch-sim on these item lines, writing system-logger lines into
// the run's FIFO.
void feed(daemon_run &d, const std::string &items, long lines, int timeout_ms = 60000);
// Item lines for fresh calls to these called numbers, one each; the calls
// are added to *fed.
std::string fresh_calls(const std::vector<std::string> &called, std::vector<call_id> *fed);
// Ends a run: closes the FIFO's writer and expects the end of the monitor.
void end_run(daemon_run &d);
// Every line of standard output is a call report or a repeat report (with the
// empty line behind the raw line it carries), or a command report.
void expect_only_call_reports(const std::string &out, long *accepted, long *repeats, long *commands);
