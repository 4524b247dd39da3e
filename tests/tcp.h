// tcp.h - TCP for the end-to-end tests: a client of the monitor's query
// port bound to a source address, and free ports reserved for the test process.
#pragma once

#include <string>

#include "helpers.h"

// A TCP client of 127.0.0.1:port bound to the source address from.
struct query_result {
    bool connected = false;   // the connection was made
    bool closed = false;      // the server closed it within the time-out
    std::string data;         // everything received
};
query_result query(int port, const std::string &from = "127.0.0.2", int timeout_ms = WAIT_MS);
// The parts of query: a connected socket (close-on-exec) or -1, and reading to EOF.
int connect_from(int port, const std::string &from, int timeout_ms = WAIT_MS);
std::string read_to_eof(int fd, int timeout_ms, bool *closed);

// reserve_port (ports.h), with a failure (failure.h) when no port is free.
int reserve_test_port(int *lock_fd);
// A TCP port free on all addresses, outside the ephemeral range, and locked
// for this process so that parallel tests never get the same one.
int free_port();
// Waits until something listens on this port (is_listening, in ports.h).
bool wait_listening(int port, int timeout_ms = WAIT_MS);
