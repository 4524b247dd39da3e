// call_timing.h - one call's cost to the monitor: from its line written
// into the monitor's FIFO to the query port's answer that names it. The
// monitor runs a call's commands before it answers again, so with an exec
// rule the time holds the command's whole run.
#pragma once

#include <string>
#include <vector>

// Starts the monitor (a measured run of the harness) with this
// configuration, writes calls lines one after the other, each once the
// answer names the one before, and gives each call's time in milliseconds.
std::vector<double> time_calls(const std::string &config, int calls, int first_caller);
