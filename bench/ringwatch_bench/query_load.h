// query_load.h - query load: clients of a query server, and their figures.
#pragma once

#include <string>

// The report line a query gets, 5 seconds at most.
std::string query_once(int port, double *latency = nullptr);

struct query_stats {
    long queries = 0;     // answered within the measuring window
    long answered = 0;    // all of them
    long failed = 0;      // no reply or the wrong one
    long retried = 0;     // took over 0.5 s: a SYN dropped on a full accept queue and sent again
    double seconds = 0;   // the window
    double median = 0;    // seconds, over every query started in the window
    double p99 = 0;
};

double rate(const query_stats &s);

// Clients that each query, one query after the other, for duration seconds.
// They start 200 us apart, as independent clients would, so that they do not
// overflow the accept queue with one burst of SYNs. A query still running at
// the end counts in the latencies, not in the rate.
query_stats run_clients(int port, const std::string &reply, int clients, double duration);
