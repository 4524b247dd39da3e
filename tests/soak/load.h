// load.h - the load run's input: its configuration, the files each call
// belongs in, and the generator of its mixed lines.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "call_logs.h"

// The called numbers of the load run and the files their calls go to.
extern const char load_config[];
std::vector<std::string> files_for(const std::string &called);
extern const std::vector<std::string> load_files;

// Writes the load as ringwatch-sim item lines and works out, as it goes,
// which call lines the monitor accepts and which it takes for repeats. Calls
// are distinct (each has a caller never used before), so a repeat arises
// only where a line is meant to be one: a copy of the last accepted call,
// right behind it or with other lines between.
class load_generator {
public:
    explicit load_generator(unsigned seed) : rng_(seed) {}

    std::string items;
    long lines = 0;
    std::vector<expected_call> calls;

    void add(long n);

    // A fresh call to this number; to 48, it ends a part of the load: once a
    // query shows it, the monitor has read everything before it.
    call_id add_fresh_call(const std::string &called = "48");

private:
    std::mt19937 rng_;
    long next_ = 1000000;
    bool have_last_ = false;
    call_id last_;
    std::string last_item_;

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    std::string next_caller() { return std::to_string(next_++); }

    std::string pick_called();

    void add_line(const std::string &item);

    void add_call(const std::string &item, const call_id &id);

    // A system-logger line as the logger would write it.
    static std::string logger_line(const std::string &text);

    void add_one();

    // Lines that are no call lines at all.
    void add_other_line();

    // Lines that look like call lines but are none.
    void add_malformed();

    // Call lines at the edges of what is still a call.
    void add_edge_call();

    // Lines of about 300 bytes, which the monitor reads as a piece of 255
    // bytes and the rest.
    void add_long_line();
};
