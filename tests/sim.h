// sim.h - ringwatch-sim, the simulated kernel line: runs the built
// simulator and takes what it writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helpers.h"

// ringwatch-sim, run to its end (killed after the time-out: status -1).
struct sim_result {
    int status = -1;
    std::string out;
    std::string err;
};
// With input, the input is its standard input (item lines); else /dev/null.
sim_result run_sim(const std::vector<std::string> &args,
                   const std::optional<std::string> &input = std::nullopt,
                   int timeout_ms = WAIT_MS);
// The lines ringwatch-sim writes for these arguments (a failure, failure.h, if it fails).
std::string sim_lines(const std::vector<std::string> &args,
                      const std::optional<std::string> &input = std::nullopt);
