// queue.h - the calls not yet acknowledged by the broker, in STATE/queue:
// one hand-over line per call, oldest first, so that a restart loses none.
#pragma once

#include <deque>
#include <string>

struct call_queue {
    std::string path;             // STATE/queue
    std::size_t limit = 100;
    std::deque<std::string> lines;
    bool head_in_flight = false;  // the head is with the library, waiting for its PUBACK
    unsigned long dropped = 0;    // calls dropped for room since the last report
};

// Loads the file (missing: empty); lines that are not call lines are
// dropped with one warning. Returns -1 with *error when it cannot be read.
int queue_load(call_queue *q, const std::string &state_dir, std::size_t limit, std::string *error);

// Appends a call; a full queue drops its oldest call that is not in flight.
void queue_push(call_queue *q, const std::string &line);

// Removes the head (its PUBACK came) and rewrites the file.
void queue_pop(call_queue *q);
