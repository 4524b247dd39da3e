// child_process.cpp - a test's peer as a child process, and a program run
// to its end (child_process.h).

#include "child_process.h"

#include "failure.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child with its output in files and follows it until it is reaped. start() forks and
// learns through a pipe whether the exec worked; running() polls and reaps, and wait_exit() and
// stop() build on it. A positive pid stands for a child not yet reaped, and status_ keeps the
// decoded result after that. run_program() joins these steps for one program and collects its
// output.
child_process::~child_process()
{
    stop(SIGKILL);
}

bool child_process::start(const std::vector<std::string> &argv, const std::string &dir,
                          const std::string &out_path, const std::string &err_path, bool own_group)
{
    int report[2];
    // Close-on-exec makes a successful exec close the write end, so the parent reads 0 bytes; a
    // failed one sends its errno.
    if (pipe2(report, O_CLOEXEC) < 0) {
        harness_failure(std::string("pipe: ") + std::strerror(errno));
        return false;
    }
    std::vector<char *> args = exec_args(argv);
    std::fflush(nullptr);
    pid_t p = fork();
    if (p == 0) {
        close(report[0]);
        exec_in_child(args, dir, out_path, err_path, own_group);
        int e = errno;
        if (::write(report[1], &e, sizeof e) < 0) {
        }
        _exit(127);
    }
    // While the parent held its own write end, the read below would never see end of file.
    close(report[1]);
    if (p < 0) {
        close(report[0]);
        harness_failure(std::string("fork: ") + std::strerror(errno));
        return false;
    }
    if (own_group)
        setpgid(p, p);   // also here, so that the group is there before start() returns
    int e = 0;
    ssize_t n = read(report[0], &e, sizeof e);
    close(report[0]);
    // Set before the exec result is checked, so that stop() can reap a child whose exec failed.
    pid = p;
    group_ = own_group ? p : 0;
    status_ = -1;
    if (n > 0) {
        harness_failure("cannot run " + argv[0] + ": " + std::strerror(e));
        stop(SIGKILL);
        return false;
    }
    return true;
}

bool child_process::running()
{
    if (pid <= 0)
        return false;
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        status_ = decode_status(status);
        // A reaped pid may be reused by another process, so it must not be signalled again.
        pid = 0;
        return false;
    }
    return true;
}

int child_process::wait_exit(int timeout_ms)
{
    if (pid > 0)
        wait_for([&] { return !running(); }, timeout_ms);
    return pid > 0 ? -1 : status_;
}

int child_process::stop(int sig, int timeout_ms)
{
    if (group_ > 0 && sig == SIGKILL)
        kill(-group_, SIGKILL);
    if (!running()) {
        // The leader has ended, but processes it forked may live on in its group.
        if (group_ > 0)
            kill(-group_, SIGKILL);
        group_ = 0;
        return status_;
    }
    kill(pid, sig);
    if (wait_exit(timeout_ms) < 0 && pid > 0) {
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode_status(status);
        pid = 0;
    }
    if (group_ > 0)
        kill(-group_, SIGKILL);   // whatever is left of the group
    group_ = 0;
    return status_;
}

run_result run_program(const std::vector<std::string> &argv, const std::string &dir, int timeout_ms)
{
    static int runs = 0;
    std::string base = dir + "/run-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    run_result r;
    child_process p;
    if (!p.start(argv, dir, base + ".out", base + ".err"))
        return r;
    r.status = p.wait_exit(timeout_ms);
    // The value stop() returns is dropped, so a timed-out program keeps status -1, not 137 (128 +
    // 9).
    if (r.status < 0)
        p.stop(SIGKILL);
    r.out = read_file(base + ".out");
    r.err = read_file(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return r;
}
