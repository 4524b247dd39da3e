// modes.h - the benchmark's modes, each measuring one limit of the design
// and adding its rows to the table.
#pragma once

extern double scale;   // SCALE: multiplies every count and duration

void bench_spine();
void bench_log();
void bench_exec();
void bench_query();
