// daemon_helper.h - the helper process of a daemon run (daemon_run.h): our
// child that enters the run's private mount namespace, starts the daemon in
// it and reaps it, and reports to daemon_run over a pipe.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "namespaces.h"

// Reports from the helper; each fits one atomic pipe write.
enum report_kind { REPORT_ERROR = 1, REPORT_PARENT, REPORT_DAEMON };
struct helper_report {
    int kind;
    int status;              // raw wait status
    int pid;                 // REPORT_PARENT: the daemon, 0 if none
    double cpu;              // user and system CPU time of the process reaped (wait4)
    long long reaped_ns;     // when it was reaped: the steady clock's count in nanoseconds
    char text[244];
};
static_assert(sizeof(helper_report) <= PIPE_BUF);

struct helper_args {
    ns_plan plan;
    std::string dir;
    std::string out_path, err_path, capture_path;
    std::vector<std::string> argv;
    std::vector<std::string> environment;   // entries added to the test's own
    int open_fds_below = 0;
};

// The helper's body, in the child just forked: reports go to status_w, a
// byte read from control_r is a signal for the daemon (EOF kills it), and
// the datagrams on sock (bound over /dev/log) go into the capture file.
[[noreturn]] void helper_main(const helper_args &a, int status_w, int control_r, int sock);
