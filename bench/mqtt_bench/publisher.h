// publisher.h - the built ringwatch-mqtt as the publisher, with settings,
// socket and state directory of its own.
#pragma once

#include <string>

#include <sys/types.h>

struct publisher_run {
    std::string dir;
    std::string socket;   // dir/calls
    pid_t pid = 0;
};

// Starts it against 127.0.0.1:port (keep-alive 5 s, the shortest) and
// returns once its socket is there.
void start_publisher(publisher_run *p, const std::string &dir, int port);
// Whether its standard error holds text so far.
bool publisher_said(const publisher_run &p, const std::string &text);
// Stops it with SIGTERM; returns what it wrote on standard error.
std::string stop_publisher(publisher_run *p);
