// child_process.h - the peers of an end-to-end test (a broker, a SIP
// server, a subscriber) and the programs it runs to their end: each a child
// of the test, started in the test's directory with its output in files,
// stopped by its pid, and dying with the test process too.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

#include "helpers.h"

constexpr int RUN_WAIT_MS = 10000;   // default time a program run by run_program may take

// One child process with standard output and error in files.
class child_process {
public:
    child_process() = default;
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // Starts argv in dir, standard input /dev/null, output to out_path and
    // err_path (appended). False, with a failure (failure.h), if it cannot start.
    // With own_group, the process leads a process group of its own, and
    // stop() ends with SIGKILL to the group: what it forked ends with it.
    [[nodiscard]] bool start(const std::vector<std::string> &argv, const std::string &dir,
                             const std::string &out_path, const std::string &err_path,
                             bool own_group = false);
    bool running();
    // Its exit status (128 + signal), once ended; -1 if it still runs after the time-out.
    int wait_exit(int timeout_ms);
    // sig, then SIGKILL if it has not ended within timeout_ms; reaps it.
    // Returns its exit status.
    int stop(int sig = SIGTERM, int timeout_ms = WAIT_MS);
    pid_t pid = 0;

private:
    int status_ = -1;
    pid_t group_ = 0;
};

// Runs a program to its end (killed after the time-out: status -1).
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};
run_result run_program(const std::vector<std::string> &argv, const std::string &dir,
                       int timeout_ms = RUN_WAIT_MS);

