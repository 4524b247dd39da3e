// workloads.cpp - the benchmark's workloads (workloads.h).

#include "workloads.h"

#include "bench.h"
#include "sim.h"

namespace {

// Produces the benchmark's input streams by running ringwatch-sim and capturing its output.
// non_call_stream and call_stream each build an argument list and hand it to sim_output, which
// returns text only if the simulator exits with status 0.
constexpr int SIM_TIMEOUT_MS = 10 * 60 * 1000;   // the largest scales write for long

}   // namespace

std::string sim_output(const std::vector<std::string> &args)
{
    sim_result r = run_sim(args, std::nullopt, SIM_TIMEOUT_MS);
    if (r.status != 0)
        die("ringwatch-sim failed: " + r.err);
    return r.out;
}

std::string non_call_stream(long lines)
{
    const char *texts[] = {
        "raw:Dec 18 16:40:01 gateway kernel: eth0: link up, 100Mbps, full-duplex",
        "raw:Dec 18 16:40:01 gateway kernel: ippp0: dialing 1 0301...",
        "raw:Dec 18 16:40:02 gateway kernel: isdn: HiSax,ch1 cause: E001B",
        "raw:Dec 18 16:40:02 gateway kernel: ippp0: hangup, 3 seconds",
    };
    // The division drops a remainder: 10 lines ask for a count of 2.
    std::vector<std::string> args = {"-syslog", "-count", std::to_string(lines / 4)};
    args.insert(args.end(), std::begin(texts), std::end(texts));
    return sim_output(args);
}

std::string call_stream(long calls)
{
    constexpr long CALLERS = 100;
    std::vector<std::string> args = {"-syslog", "-host", "gateway", "-count",
                                     std::to_string((calls + CALLERS - 1) / CALLERS)};
    for (long i = 0; i < CALLERS; i++)
        args.push_back(std::to_string(4930100 + i) + ":45");
    std::string text = sim_output(args);
    std::size_t end = 0;
    for (long i = 0; i < calls && end != std::string::npos; i++)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}
