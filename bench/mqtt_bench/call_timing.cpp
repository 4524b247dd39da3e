// call_timing.cpp - the monitor fed call by call and asked after each
// (call_timing.h).

#include "call_timing.h"

#include "daemon_run.h"
#include "peers.h"
#include "sim.h"
#include "tcp.h"

#include <unistd.h>

std::vector<double> time_calls(const std::string &config, int calls, int first_caller)
{
    daemon_run run;
    run.measured = true;
    if (!run.start(run.fifo_args(), config) || run.parent_status != 0)
        die("the monitor did not start: " + run.err());
    if (!run.wait_ready())
        die("the monitor did not come up: " + run.err());
    std::vector<double> ms;
    for (int i = 0; i < calls; i++) {
        // a new caller each time: the same call within 3 s would be a repeat
        std::string caller = std::to_string(first_caller + i);
        sim_result line = run_sim({"-syslog", caller + ":45"});
        if (line.status != 0)
            die("ringwatch-sim failed: " + line.err);
        auto t0 = steady::now();
        if (!run.write(line.out))
            die("cannot write the monitor's FIFO");
        for (;;) {
            query_result q = query(run.port, "127.0.0.1", 10000);
            if (q.data.find(" 0" + caller + " 45") != std::string::npos)
                break;
            if (seconds_since(t0) > 30)
                die("the monitor did not answer with call " + caller + ": " + run.err());
        }
        ms.push_back(seconds_since(t0) * 1000);
    }
    run.close_writer();
    run.wait_exit();
    return ms;
}
