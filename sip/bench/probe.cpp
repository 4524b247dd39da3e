// probe.cpp - the query client and the sipp log reader of the benchmark.

#include "probe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Gathers both ends of the benchmark's latency: the send times from sipp's log and the arrival
// times that a polling thread notes from the monitor's replies. Both maps go from caller to
// real-time microseconds, so the caller's number joins them. The thread fills plain members, to be
// read after stop() has joined it; only the atomics are for use meanwhile.
long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::map<std::string, long long> sent_times(const std::string &log_path)
{
    // sipp prints its variables as doubles: "1797629990.000000 174420.000000 03011"
    std::map<std::string, long long> sent;
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        double s, us;
        std::string caller;
        // Lines that do not parse are skipped, and a repeated caller keeps its first time.
        // 1797629990 and 174420 give 1797629990174420.
        if (f >> s >> us >> caller)
            sent.emplace(caller, static_cast<long long>(s) * 1000000 + static_cast<long long>(us));
    }
    return sent;
}

// One query: the reply, empty on any failure.
static std::string ask(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        char buf[256];
        for (;;) {
            pollfd p {fd, POLLIN, 0};
            // The 1000 ms limit holds for each wait, not for the whole reply; the server closing
            // the connection is the normal end.
            if (poll(&p, 1, 1000) <= 0)
                break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

void query_probe::start(int port, int interval_us)
{
    thread_ = std::thread([this, port, interval_us] { run(port, interval_us); });
}

void query_probe::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void query_probe::run(int port, int interval_us)
{
    while (!stopping_) {
        std::string reply = ask(port);
        long long t = now_us();
        queries++;
        std::istringstream f(reply);
        std::string date, time, caller, called;
        // Reads one call per reply. An empty reply counts as failed only after some call has been
        // seen, since before that there may be none to show.
        if (f >> date >> time >> caller >> called) {
            if (first_seen.emplace(caller, t).second)
                seen = static_cast<long>(first_seen.size());
            if (caller == last_caller)
                seen_last = true;
        }
        else if (!reply.empty() || !first_seen.empty())
            failed++;
        usleep(static_cast<useconds_t>(interval_us));
    }
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 5 values and p = 50, ceil(2.5) = 3 picks index 2; p = 0 gives rank 0 and index 0.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}
