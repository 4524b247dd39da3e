// daemon_helper.cpp - the helper process of a daemon run (daemon_helper.h).
//
// Process layout of one daemon run:
//   test process
//     helper (our child): enters a private mount namespace, mounts the run's
//     paths over the fixed ones, becomes a child subreaper, forks and waits for
//       ringwatch (the started process): forks and exits 0
//         ringwatch (the daemon): reparented to the helper, which reaps it.
// The helper reports to the test over a pipe (the started process's status,
// the daemon's pid, later the daemon's status, the CPU time it used and the
// moment it was reaped), receives the daemon's syslog
// datagrams on the socket bound over /dev/log and writes them into a file,
// and kills the daemon when the test asks or when the test process goes away.

#include "daemon_helper.h"

#include "helpers.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Closes every descriptor from 3 up except those in keep.
void close_fds_except(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned lo = 3;
    for (int k : keep) {
        if (k < 3)
            continue;
        if (static_cast<unsigned>(k) > lo)
            close_range(lo, static_cast<unsigned>(k) - 1, 0);
        lo = static_cast<unsigned>(k) + 1;
    }
    close_range(lo, ~0U, 0);
}

void send_report(int fd, helper_report r, int kind, int pid)
{
    r.kind = kind;
    r.pid = pid;
    (void)!::write(fd, &r, sizeof r);
}

__attribute__((format(printf, 2, 3))) void send_error(int fd, const char *fmt, ...)
{
    helper_report r {};
    r.kind = REPORT_ERROR;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r.text, sizeof r.text, fmt, ap);
    va_end(ap);
    (void)!::write(fd, &r, sizeof r);
}

// Moves waiting datagrams from the socket into the capture file, each as
// "<length>\n<bytes>".
void drain_syslog(int sock, int file)
{
    char buf[8192];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        char head[32];
        int h = std::snprintf(head, sizeof head, "%zd\n", n);
        (void)!::write(file, head, static_cast<std::size_t>(h));
        (void)!::write(file, buf, static_cast<std::size_t>(n));
    }
}

// Waits for child to end while serving the control pipe and the syslog
// socket. A byte on the control pipe is a signal for the child; at EOF (the
// test is done or has gone away) the child is killed. Gives the child's wait
// status, the CPU time it used and when it was reaped, taken at once.
helper_report wait_serving(pid_t child, int control, int sock, int capture, bool *kill_requested)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    for (;;) {
        if (*kill_requested)
            kill(child, SIGKILL);
        int status;
        rusage usage {};
        pid_t r = wait4(child, &status, WNOHANG, &usage);
        if (r == child) {
            helper_report end {};
            end.reaped_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                steady::now().time_since_epoch()).count();
            end.status = status;
            end.cpu = cpu_seconds_of(usage);
            drain_syslog(sock, capture);
            if (pidfd >= 0)
                close(pidfd);
            return end;
        }
        pollfd fds[3] = {{sock, POLLIN, 0}, {*kill_requested ? -1 : control, POLLIN, 0},
                         {pidfd, POLLIN, 0}};
        poll(fds, 3, pidfd >= 0 ? -1 : 10);
        if (fds[0].revents)
            drain_syslog(sock, capture);
        if (fds[1].revents) {
            unsigned char sig;
            ssize_t n = read(control, &sig, 1);
            if (n == 1)
                kill(child, sig);   // a signal the test sends
            else if (n == 0 || errno != EINTR)
                *kill_requested = true;
        }
    }
}

// The test's environment with these "NAME=value" entries put in, each
// replacing an entry of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &added)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string &a) {
            std::size_t eq = a.find('=');
            return entry.compare(0, eq + 1, a, 0, eq + 1) == 0;
        });
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

// In the started process before exec: descriptors 3 to n-1 on /dev/null (fd
// 0), the report pipe moved above them. False with errno set.
bool fill_descriptors(int n, int *status_w)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        return false;
    rlim_t need = static_cast<rlim_t>(n) + 16;
    if (rl.rlim_cur < need) {
        rl.rlim_cur = need;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
            return false;
    }
    int w = fcntl(*status_w, F_DUPFD_CLOEXEC, n);
    if (w < 0)
        return false;
    *status_w = w;
    for (int fd = 3; fd < n; ++fd)
        if (dup2(0, fd) < 0)
            return false;
    return true;
}

}   // namespace

[[noreturn]] void helper_main(const helper_args &a, int status_w, int control_r, int sock)
{
    close_fds_except({status_w, control_r, sock});
    // The helper writes nothing; it must not hold the test's output open.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    char err[200];
    if (!setup_namespace(a.plan, err, sizeof err)) {
        send_error(status_w, "%s", err);
        _exit(1);
    }
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(a.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errf = open(a.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int capture = open(a.capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || errf < 0 || capture < 0) {
        send_error(status_w, "cannot open the output files: %s", std::strerror(errno));
        _exit(1);
    }
    std::vector<char *> argv = exec_args(a.argv);
    std::vector<std::string> env_text = environment_with(a.environment);
    std::vector<char *> envp = exec_args(env_text);

    pid_t started = fork();
    if (started < 0) {
        send_error(status_w, "fork: %s", std::strerror(errno));
        _exit(1);
    }
    if (started == 0) {
        // The daemon sets these itself: a test run under nohup must not do it for it.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errf, 2);
        if (a.open_fds_below > 3 && !fill_descriptors(a.open_fds_below, &status_w)) {
            send_error(status_w, "cannot open descriptors below %d: %s", a.open_fds_below, std::strerror(errno));
            _exit(127);
        }
        if (chdir(a.dir.c_str()) < 0) {
            send_error(status_w, "chdir %s: %s", a.dir.c_str(), std::strerror(errno));
            _exit(127);
        }
        execvpe(argv[0], argv.data(), envp.data());   // a wrapper may be named without its path
        send_error(status_w, "exec %s: %s", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(in);
    close(out);
    close(errf);

    bool kill_requested = false;
    helper_report parent = wait_serving(started, control_r, sock, capture, &kill_requested);
    // The daemon was reparented to us before its parent could be reaped.
    pid_t daemon = find_child(getpid(), started);
    send_report(status_w, parent, REPORT_PARENT, daemon);
    if (daemon > 0)
        send_report(status_w, wait_serving(daemon, control_r, sock, capture, &kill_requested), REPORT_DAEMON,
                    daemon);
    _exit(0);
}
