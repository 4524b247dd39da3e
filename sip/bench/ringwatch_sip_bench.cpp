// ringwatch_sip_bench - the SIP feed end to end under a steady load: sipp
// places calls at a fixed rate through kamailio to the registered
// ringwatch-sip, which writes them into the FIFO of the real monitor (no log
// directory, no rules). It prints the calls placed, the calls the monitor
// reported, and the time from each INVITE sent to the call being in the
// monitor's query reply (p50, p99).
//
// usage: ringwatch_sip_bench [CALLS [RATE]]     (default 10000 calls at 100/s)
//
// Needs root (the monitor runs in a private mount namespace, its
// configuration and pid file in the run's directory), kamailio and sipp.
// Everything lives in /tmp/ringwatch-sip-bench.XXXXXX, removed at the end
// unless something failed.

#include "peers.h"
#include "probe.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int PROBE_INTERVAL_US = 500;   // between two queries of the probe
constexpr double GOAL_P99_MS = 20;

struct figures {
    long placed = 0;         // INVITEs sipp sent
    int sipp_status = -1;    // 0: every call rang and was cancelled
    long reported = 0;       // the monitor's "incoming call" reports
    long in_query = 0;       // calls seen in a query reply
    std::vector<double> latency_ms;
    long queries = 0;
};

long count_reports(const std::string &out)
{
    long n = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ringwatch: incoming call: ", 0) == 0 && line.find(" kernel: ") == std::string::npos)
            n++;
    return n;
}

figures run(const std::string &dir, long calls, int rate)
{
    figures f;
    std::string fifo = dir + "/fifo";
    if (mkfifo(fifo.c_str(), 0600) < 0)
        die(std::string("mkfifo: ") + std::strerror(errno));
    // The holder, as the shipped unit keeps the FIFO: open for reading and
    // writing, never read.
    int holder = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (holder < 0)
        die(std::string("open the FIFO: ") + std::strerror(errno));

    int monitor_port = free_sip_port();
    int kamailio_port = free_sip_port();
    int sipp_port = free_sip_port();
    pid_t monitor = start_monitor(dir, fifo, monitor_port);
    pid_t kamailio = start_kamailio(dir, kamailio_port);
    pid_t feed = start_feed(dir, kamailio_port, fifo);

    query_probe probe;
    probe.last_caller = "0301" + std::to_string(calls);   // as the monitor shows it
    probe.start(monitor_port, PROBE_INTERVAL_US);
    std::string log = dir + "/sipp.log";
    pid_t sipp = spawn({"/usr/bin/sipp", "127.0.0.1:" + std::to_string(kamailio_port),
                        "-sf", std::string(RINGWATCH_SIP_TESTS_DIR) + "/scenarios/numbered_calls.xml",
                        "-s", BENCH_ACCOUNT, "-i", "127.0.0.1", "-p", std::to_string(sipp_port),
                        "-m", std::to_string(calls), "-r", std::to_string(rate), "-l", "1000",
                        "-nostdin", "-trace_logs", "-log_file", log,
                        "-key", "from_user", "0301", "-key", "from_display", "Bench",
                        "-key", "to_user", "+4930123456"},
                       dir, "/dev/null", dir + "/sipp.err");
    f.sipp_status = wait_exit(sipp);

    // Until the last call is in the query reply, or 2 s pass with nothing new.
    long long quiet_since = now_us();
    long seen_before = -1;
    while (!probe.seen_last && now_us() - quiet_since < 2000000) {
        usleep(10000);
        if (probe.seen != seen_before) {
            seen_before = probe.seen;
            quiet_since = now_us();
        }
    }
    probe.stop();

    // The monitor reads to the end of its FIFO and exits once its writers
    // are gone: its standard output is then complete.
    stop(feed, SIGTERM, 5000);
    close(holder);
    wait_exit(monitor);
    stop(kamailio, SIGTERM, 5000, true);

    std::map<std::string, long long> sent = sent_times(log);
    f.placed = static_cast<long>(sent.size());
    f.reported = count_reports(read_file(dir + "/monitor.out"));
    f.in_query = static_cast<long>(probe.first_seen.size());
    f.queries = probe.queries;
    for (const auto &s : sent) {
        auto seen = probe.first_seen.find(s.first);
        if (seen != probe.first_seen.end())
            f.latency_ms.push_back(static_cast<double>(seen->second - s.second) / 1000.0);
    }
    std::string feed_err = read_file(dir + "/ringwatch-sip.err");
    if (feed_err.find("dropped") != std::string::npos)
        std::fprintf(stderr, "ringwatch-sip dropped lines:\n%s", feed_err.c_str());
    return f;
}

}   // namespace

int main(int argc, char **argv)
{
    long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    int rate = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 100;
    if (argc > 3 || calls <= 0 || rate <= 0) {
        std::fprintf(stderr, "usage: ringwatch_sip_bench [CALLS [RATE]]\n");
        return 2;
    }
    if (geteuid() != 0)
        die("needs root: the monitor runs in a private mount namespace");
    // The monitor's daemon, forked by the started monitor, becomes our child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    char tmpl[] = "/tmp/ringwatch-sip-bench.XXXXXX";
    if (!mkdtemp(tmpl))
        die(std::string("mkdtemp: ") + std::strerror(errno));
    std::string dir = tmpl;
    figures f = run(dir, calls, rate);

    long lost = f.placed - f.reported;
    double p50 = percentile(f.latency_ms, 50);
    double p99 = percentile(f.latency_ms, 99);
    double worst = percentile(f.latency_ms, 100);
    std::printf("ringwatch-sip: %ld calls at %d/s, sipp -> kamailio -> ringwatch-sip (registered, UDP) -> monitor (no log directory)\n",
                calls, rate);
    std::printf("  calls placed (INVITEs sent)      %8ld   sipp exit status %d\n", f.placed, f.sipp_status);
    std::printf("  calls reported by the monitor    %8ld   lost %ld   goal: none lost   %s\n", f.reported, lost,
                lost == 0 && f.placed == calls ? "PASS" : "MISS");
    std::printf("  calls seen in a query reply      %8ld   (%ld queries, one every %d us)\n", f.in_query, f.queries,
                PROBE_INTERVAL_US);
    std::printf("  INVITE sent -> in a query reply  p50 %.2f ms   p99 %.2f ms   max %.2f ms   goal: p99 < %.0f ms   %s\n",
                p50, p99, worst, GOAL_P99_MS, p99 < GOAL_P99_MS && !f.latency_ms.empty() ? "PASS" : "MISS");

    bool ok = lost == 0 && f.placed == calls && f.sipp_status == 0;
    if (ok) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    } else {
        std::printf("  run kept in %s\n", dir.c_str());
    }
    return ok ? 0 : 1;
}
