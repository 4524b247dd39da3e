// table.cpp - the table of figures (table.h).

#include "table.h"

#include <cstdio>

// Collects a run's figures in two global lists and prints them together. add_rate and add_cost
// append rows that differ in their unit and in which direction is better; print_table derives each
// row's ratio and verdict, then prints the notes.
std::vector<row> rows;
std::vector<std::string> notes;

void add_rate(const std::string &name, double monitor_rate, double limit_rate, double goal, bool judged)
{
    rows.push_back({name, "/s", monitor_rate, limit_rate, true, goal, judged});
}

void add_cost(const std::string &name, const std::string &unit, double monitor_cost, double limit_cost,
              double goal, bool judged)
{
    rows.push_back({name, unit, monitor_cost, limit_cost, false, goal, judged});
}

void print_table()
{
    std::printf("\n%-44s %12s %12s %7s %8s  %s\n", "measurement", "ringwatch", "limit", "ratio", "goal",
                "result");
    for (const row &r : rows) {
        // A limit of zero shows as ratio 0, which avoids a division by zero.
        double ratio = r.limit > 0 ? r.monitor / r.limit : 0;
        // A rate of 90 against 100 gives 0.9 and passes a goal of 0.8; a cost with the same ratio
        // misses it.
        bool pass = r.higher_is_better ? ratio >= r.goal : ratio <= r.goal;
        char monitor_text[32], limit_text[32], goal_text[16];
        // 12.5 prints as 12.50, 250.4 as 250.
        std::snprintf(monitor_text, sizeof monitor_text, "%.*f%s", r.monitor < 100 ? 2 : 0, r.monitor,
                      r.unit.c_str());
        std::snprintf(limit_text, sizeof limit_text, "%.*f%s", r.limit < 100 ? 2 : 0, r.limit,
                      r.unit.c_str());
        if (r.judged)
            std::snprintf(goal_text, sizeof goal_text, "%s%.2f", r.higher_is_better ? ">=" : "<=", r.goal);
        else
            std::snprintf(goal_text, sizeof goal_text, "-");
        std::printf("%-44s %12s %12s %7.3f %8s  %s\n", r.name.c_str(), monitor_text, limit_text, ratio,
                    goal_text, !r.judged ? "(info)" : pass ? "PASS" : "MISS");
    }
    for (const std::string &n : notes)
        std::printf("  %s\n", n.c_str());
}
