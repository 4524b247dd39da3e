// figures.h - the benchmark's figures as it prints them: one block per run,
// then a table of every run, each figure beside its goal.
#pragma once

#include "run.h"

#include <vector>

// The p-th percentile (0..100) of the values, nearest rank; 0 if none.
double percentile(std::vector<double> values, double p);

// Prints one run's figures; true when each goal is met.
bool print_run(const run_figures &f);
// The table of every run.
void print_table(const std::vector<run_figures> &runs);
