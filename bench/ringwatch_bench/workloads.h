// workloads.h - the benchmark's workloads, written by ringwatch-sim.
#pragma once

#include <string>
#include <vector>

// What ringwatch-sim writes for these arguments; dies if it fails.
std::string sim_output(const std::vector<std::string> &args);
// Non-call lines as the system logger writes kernel messages, about 60 bytes each.
std::string non_call_stream(long lines);
// Calls to 45, each from another caller than the one before: none is a repeat.
std::string call_stream(long calls);
