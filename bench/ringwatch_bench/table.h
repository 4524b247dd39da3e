// table.h - the table of figures: each measurement of the monitor beside
// its limit, with the goal for their ratio.
#pragma once

#include <string>
#include <vector>

struct row {
    std::string name;
    std::string unit;
    double monitor;
    double limit;
    bool higher_is_better;   // a rate; otherwise a cost (memory, latency)
    double goal;             // ratio monitor / limit
    bool judged;             // false: shown for information
};

extern std::vector<row> rows;
extern std::vector<std::string> notes;   // printed under the table

void add_rate(const std::string &name, double monitor_rate, double limit_rate, double goal, bool judged = true);
void add_cost(const std::string &name, const std::string &unit, double monitor_cost, double limit_cost,
              double goal, bool judged = true);
void print_table();
