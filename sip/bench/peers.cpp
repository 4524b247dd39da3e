// peers.cpp - starting and stopping the benchmark's processes.

#include "peers.h"

#include "ports.h"
#include "util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the benchmark's helper processes as children known by their pids. The start functions
// launch through spawn() and then poll with wait_until(), so they return a pid only when the
// process is ready for the next one; failures end the benchmark through die(). Order matters:
// ports come from free_sip_port() first, and start_feed() needs a kamailio already up in the same
// directory, because it asks that one's control socket whether the registration arrived.
constexpr int START_TIMEOUT_MS = 10000;

void die(const std::string &why)
{
    std::fprintf(stderr, "ringwatch_sip_bench: %s\n", why.c_str());
    std::exit(1);
}

// Tests done() at least once, then every 2 ms, and a last time after the deadline, so a condition
// met during the final sleep still counts. The steady clock keeps changes of the system time out
// of the limit.
bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The mode matters only when the file is created, and the umask narrows it. A short write counts
// as a failure.
void write_file(const std::string &path, const std::string &text, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("cannot write " + path + ": " + std::strerror(errno));
    close(fd);
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &out,
            const std::string &err, bool own_group)
{
    std::vector<char *> args = exec_args(argv);
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        exec_in_child(args, dir, out, err, own_group);
        // Coming back from exec_in_child() means the program did not start. 127 is the status
        // shells use for that, and _exit() skips the exit handlers and buffers inherited from the
        // parent.
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // The parent sets the group too, so it need not wait for the child to do so. An error is
    // ignored, since the call is refused once the child has run exec.
    if (own_group)
        setpgid(pid, pid);
    return pid;
}

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137.
static int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int wait_exit(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return decode(status);
}

int stop(pid_t pid, int sig, int timeout_ms, bool group)
{
    // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so a
    // pid that was never set must not reach it.
    if (pid <= 0)
        return -1;
    kill(pid, sig);
    int result = -1;
    bool ended = wait_until(
        [&] {
            int status;
            // WNOHANG makes this a poll. The call that succeeds also reaps the process, so the
            // status must be kept here; a second waitpid() would not find it.
            if (waitpid(pid, &status, WNOHANG) != pid)
                return false;
            result = decode(status);
            return true;
        },
        timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        result = wait_exit(pid);
    }
    if (group)
        kill(-pid, SIGKILL);   // what it forked ends with it
    return result;
}

// Tries up to 100 reserved ports until one can be bound for UDP as well. The test socket is closed
// at once; the lock descriptor is what holds the port, and it is closed only for a rejected one.
int free_sip_port()
{
    for (int tries = 0; tries < 100; tries++) {
        int lock;
        std::string why;
        int port = reserve_port(&lock, &why);
        if (port == 0)
            die(why);
        int fd = bind_any(SOCK_DGRAM, port);
        if (fd >= 0) {
            close(fd);
            return port;   // the lock stays with the process
        }
        close(lock);
    }
    die("no port free for both UDP and TCP");
}

pid_t start_monitor(const std::string &dir, const std::string &fifo, int port)
{
    std::string ns = dir + "/ns";
    std::string run = dir + "/run";
    mkdir(ns.c_str(), 0755);
    mkdir(run.c_str(), 0755);
    std::string etc = dirname_of(RINGWATCH_CONFIG_PATH);
    // The namespace's mounts are made by a shell inside unshare; the monitor
    // forks, and its daemon (reparented to us, a subreaper) keeps the
    // namespace.
    std::string script =
        "set -e\n"
        "mount -t tmpfs tmpfs \"$1\"\n"
        "mkdir \"$1/etc\" \"$1/work\"\n"
        ": > \"$1/etc/" + basename_of(RINGWATCH_CONFIG_PATH) + "\"\n"
        "mount -t overlay overlay -o \"lowerdir=" + etc + ",upperdir=$1/etc,workdir=$1/work\" " + etc + "\n"
        "mount --bind \"$2\" " + dirname_of(RINGWATCH_PID_PATH) + "\n"
        "shift 2\n"
        "exec \"$@\"\n";
    pid_t starter = spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                           "sh", ns, run, RINGWATCH_BIN, "-syslog-fifo", fifo, "-port", std::to_string(port)},
                          dir, dir + "/monitor.out", dir + "/monitor.err");
    if (wait_exit(starter) != 0)
        die("the monitor did not start: " + read_file(dir + "/monitor.err"));
    std::string pid_file = run + "/" + basename_of(RINGWATCH_PID_PATH);
    pid_t pid = 0;
    if (!wait_until(
            [&] {
                // The newline shows that the pid was written whole: "12" read out of "1234" would
                // name another process. The file is readable here because run is bind-mounted from
                // outside the namespace.
                std::string text = read_file(pid_file);
                if (text.empty() || text.back() != '\n' || !is_listening(port))
                    return false;
                pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
                return true;
            },
            START_TIMEOUT_MS))
        die("the monitor did not come up: " + read_file(dir + "/monitor.err"));
    return pid;
}

pid_t start_kamailio(const std::string &dir, int port)
{
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::string ctl = dir + "/kamailio.ctl";
    // Started as a group leader, so that stop() with group set also ends the processes it forks.
    pid_t pid = spawn({"/usr/sbin/kamailio", "-DD", "-E", "-f", std::string(RINGWATCH_SIP_TESTS_DIR) + "/kamailio.cfg",
                       "-P", dir + "/kamailio.pid", "-w", dir, "-m", "32", "-M", "8",
                       "-A", "SIP_LISTEN_UDP=udp:" + listen, "-A", "SIP_LISTEN_TCP=tcp:" + listen,
                       "-A", "CTL_SOCKET=\"unix:" + ctl + "\"",
                       "-A", std::string("ACCOUNT=\"") + BENCH_ACCOUNT + "\"",
                       "-A", std::string("PASSWORD=\"") + BENCH_PASSWORD + "\"",
                       "-A", "MIN_EXPIRES=1", "-A", "MAX_EXPIRES=3600"},
                      dir, dir + "/kamailio.out", dir + "/kamailio.err", true);
    if (!wait_until([&] { return is_listening(port) && access(ctl.c_str(), F_OK) == 0; }, START_TIMEOUT_MS))
        die("kamailio did not start: " + read_file(dir + "/kamailio.err"));
    return pid;
}

// Counts the "Address: " entries of the dump. The old output is removed first, so that an earlier
// count cannot be read again when the command writes nothing.
int kamailio_contacts(const std::string &dir)
{
    std::string out = dir + "/kamcmd.out";
    unlink(out.c_str());
    pid_t pid = spawn({"/usr/sbin/kamcmd", "-s", "unix:" + dir + "/kamailio.ctl", "ul.dump"}, dir, out,
                      dir + "/kamcmd.err");
    wait_exit(pid);
    std::string text = read_file(out);
    int n = 0;
    for (std::size_t at = text.find("Address: "); at != std::string::npos; at = text.find("Address: ", at + 1))
        n++;
    return n;
}

pid_t start_feed(const std::string &dir, int kamailio_port, const std::string &fifo)
{
    write_file(dir + "/password", std::string(BENCH_PASSWORD) + "\n", 0600);
    write_file(dir + "/ringwatch-sip.conf",
               "mode registered\n"
               "registrar sip:127.0.0.1:" + std::to_string(kamailio_port) + "\n"
               "account sip:" + BENCH_ACCOUNT + "@127.0.0.1\n"
               "password-file " + dir + "/password\n"
               "transport udp\n"
               "listen 127.0.0.1:0\n"
               "country-code 49\n"
               "number +4930123456 456\n"
               "fifo " + fifo + "\n"
               "queue 100000\n");
    pid_t pid = spawn({RINGWATCH_SIP_BIN, "-c", dir + "/ringwatch-sip.conf"}, dir, dir + "/ringwatch-sip.out",
                      dir + "/ringwatch-sip.err");
    // The feed's own start proves little; calls can reach it only once the registrar holds its
    // contact, and exactly one is expected.
    if (!wait_until([&] { return kamailio_contacts(dir) == 1; }, START_TIMEOUT_MS))
        die("ringwatch-sip did not register: " + read_file(dir + "/ringwatch-sip.err"));
    return pid;
}
