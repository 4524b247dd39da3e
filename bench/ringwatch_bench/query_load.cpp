// query_load.cpp - query load (query_load.h).

#include "query_load.h"

#include "bench.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Puts load on a TCP server at the loopback address and condenses the timings into one
// query_stats. Each client thread calls query_once back to back, with a new connection for each
// query; run_clients compares the replies with the expected one, joins the threads and merges
// their results. A thread writes only to its own slot of the vectors, so no lock is needed, and
// the slots are read only after the joins.
std::string query_once(int port, double *latency)
{
    auto t0 = clock_type::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die_errno("socket");
    timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string data;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        char buf[256];
        ssize_t n;
        // The server's close ends the reply; an error or a timeout ends it too, and what came
        // before is still returned.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            data.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (latency)
        *latency = seconds_since(t0);
    return data;
}

double rate(const query_stats &s)
{
    return s.seconds > 0 ? static_cast<double>(s.queries) / s.seconds : 0;
}

query_stats run_clients(int port, const std::string &reply, int clients, double duration)
{
    std::size_t n = static_cast<std::size_t>(clients);
    std::vector<std::vector<double>> latencies(n);
    std::vector<long> in_window(n, 0), failures(n, 0);
    auto t0 = clock_type::now();
    auto client = [&](std::size_t i) {
        // Client 3 starts 600 us after t0; the window runs from the shared t0 for all clients.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(200 * i));
        while (seconds_since(t0) < duration) {
            double lat;
            if (query_once(port, &lat) != reply)
                failures[i]++;
            latencies[i].push_back(lat);
            if (seconds_since(t0) <= duration)
                in_window[i]++;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; i++)
        threads.emplace_back(client, i);
    for (std::thread &t : threads)
        t.join();
    query_stats s;
    s.seconds = duration;
    std::vector<double> all;
    for (std::size_t i = 0; i < n; i++) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        s.failed += failures[i];
        s.queries += in_window[i];
    }
    std::sort(all.begin(), all.end());
    // Failed queries have a latency too, so they are subtracted here.
    s.answered = static_cast<long>(all.size()) - s.failed;
    s.retried = static_cast<long>(all.end() - std::lower_bound(all.begin(), all.end(), 0.5));
    if (!all.empty()) {
        // Of 200 sorted latencies, the median is element 100 and the p99 element 198.
        s.median = all[all.size() / 2];
        s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return s;
}
