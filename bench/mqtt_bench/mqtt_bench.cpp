// mqtt_bench.cpp - what handing a call to MQTT costs the monitor: the time
// from a call's line in the monitor's FIFO to its query answer, without an
// exec rule (the reference) and with the exec rule that runs
// ringwatch-mqtt -call, the publisher's broker up, down (its port closed),
// dropping packets (a full backlog on loopback), and no publisher at all.
// Needs root (the monitor runs in a private mount namespace) and mosquitto.
//
// usage: mqtt_bench [CALLS]   (default 200 calls per case)

#include "call_timing.h"
#include "failure.h"
#include "helpers.h"
#include "peers.h"
#include "ports.h"
#include "publisher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "mqtt_bench: %s\n", what.c_str());
    std::exit(2);
}

namespace {

enum class broker_case { none, up, down, dropping, no_publisher, mosquitto_pub };

struct bench_case {
    const char *name;
    broker_case broker;
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

// One case: its peers set up, the calls timed, its figures printed.
void run_case(const bench_case &c, int calls, int *first_caller, int port)
{
    std::string dir = make_temp_dir();
    broker_peer broker;
    publisher_run pub;
    if (c.broker == broker_case::up || c.broker == broker_case::mosquitto_pub)
        start_mosquitto(&broker, dir, port);
    else if (c.broker == broker_case::dropping)
        start_dropping(&broker, port);
    if (c.broker == broker_case::up || c.broker == broker_case::down || c.broker == broker_case::dropping)
        start_publisher(&pub, dir, port);
    std::string config;
    if (c.broker == broker_case::mosquitto_pub)
        config = "exec 45 * mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port)
                 + " -q 1 -t ringwatch/bench/call -m %p\n";
    else if (c.broker != broker_case::none)
        config = "exec 45 * " RINGWATCH_MQTT_BIN " -call -socket " + (c.broker == broker_case::no_publisher
                                                                        ? dir + "/none"
                                                                        : pub.socket)
                 + " %p %m %d %t\n";
    std::vector<double> ms = time_calls(config, calls, *first_caller);
    *first_caller += calls;
    // the calls came while the publisher's connection attempt hung; its
    // warning comes when the attempt is given up
    if (c.broker == broker_case::dropping)
        wait_for([&] { return publisher_said(pub, "no answer within"); }, 10000);
    std::string said = pub.pid ? stop_publisher(&pub) : "";
    stop_peer(&broker);
    std::printf("%-34s %8.2f %8.2f %8.2f\n", c.name, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0));
    if (!said.empty())
        std::printf("    publisher: %s", said.c_str());
    std::fflush(stdout);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "mqtt_bench: cannot remove %s\n", dir.c_str());
}

}   // namespace

int main(int argc, char **argv)
{
    set_failure_hook([](const char *, int, const std::string &what) { die(what); });
    int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    if (calls < 1 || argc > 2) {
        std::fprintf(stderr, "usage: mqtt_bench [CALLS]\n");
        return 2;
    }
    if (geteuid() != 0)
        die("needs root: the monitor runs in a private mount namespace");
    int lock_fd = -1;
    std::string why;
    int port = reserve_port(&lock_fd, &why);
    if (port <= 0)
        die("no free port: " + why);
    const bench_case cases[] = {
        {"no exec rule (reference)", broker_case::none},
        {"exec -call, broker up", broker_case::up},
        {"exec -call, broker down", broker_case::down},
        {"exec -call, broker drops packets", broker_case::dropping},
        {"exec -call, no publisher", broker_case::no_publisher},
        {"exec mosquitto_pub, broker up", broker_case::mosquitto_pub},
        {"no exec rule (reference, again)", broker_case::none},
    };
    std::printf("%d calls per case; ms from the FIFO line to the query answer naming it\n", calls);
    std::printf("%-34s %8s %8s %8s\n", "case", "median", "p90", "max");
    int first_caller = 3010000;
    for (const bench_case &c : cases)
        run_case(c, calls, &first_caller, port);
    return 0;
}
