// daemon_run.cpp - starts, signals and stops the daemon of an end-to-end
// test (daemon_run.h), through the helper process that holds its namespace
// (daemon_helper.h).

#include "daemon_run.h"

#include "daemon_helper.h"
#include "failure.h"
#include "ports.h"
#include "ringwatch.h"
#include "tcp.h"
#include "util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RINGWATCH_BIN
#error "RINGWATCH_BIN must name the built daemon"
#endif

namespace {

// Returns the port number together with the descriptor that holds its reservation, so the
// constructor can fill the const member port from a complete pair and the destructor can give the
// port back.
port_lock reserve_port_lock()
{
    port_lock l;
    l.port = reserve_test_port(&l.fd);
    return l;
}

// What the wrapper reported in the run: "==<pid>==" lines on the daemon's
// standard error and, with logs, its log files in dir that are not empty.
std::string wrapper_reports(const std::string &dir, bool logs)
{
    // With RINGWATCH_TEST_WRAPPER unset or blank, nothing counts as a report, even if the daemon's
    // own standard error has such lines. A run's own wrapper words do not turn this check on.
    if (wrapper_words().empty())
        return "";
    std::string found;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (!logs)
            break;
        std::string name = e.path().filename().string();
        if (name.compare(0, 8, "valgrind") == 0 && e.is_regular_file(ec) && e.file_size(ec) > 0)
            found += name + ":\n" + read_file(e.path().string());
    }
    std::istringstream err(read_file(dir + "/stderr"));
    for (std::string line; std::getline(err, line);) {
        // The search starts behind the leading "==". In "==123== text" it finds 5, which is also
        // the first non-digit from 2 on, so the line counts. "==12a== text" fails because its
        // first non-digit is at 4, and "==== text" because there are no digits before 2.
        std::size_t end = line.find("== ", 2);
        if (line.compare(0, 2, "==") == 0 && end != std::string::npos && end > 2 &&
            line.find_first_not_of("0123456789", 2) == end)
            found += line + "\n";
    }
    return found;
}

}   // namespace

// The daemon starts in the run's directory, so a relative log file of the
// wrapper lands there, one per process.
std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    const char *text = std::getenv("RINGWATCH_TEST_WRAPPER");
    std::istringstream s(text ? text : "");
    for (std::string w; s >> w;)
        words.push_back(w);
    return words;
}

// Members are initialised in the order of their declaration, so dir must stay declared before
// fifo, whose path is built from it.
daemon_run::daemon_run()
    : port_lock_(reserve_port_lock()), dir(make_temp_dir()), fifo(dir + "/fifo"), port(port_lock_.port)
{
    make_dir(dir + "/run");
    if (mkfifo(fifo.c_str(), 0644) < 0)
        harness_failure("mkfifo " + fifo + ": " + std::strerror(errno));
}

// The daemon has to be gone before the wrapper's files are read, as they may be incomplete until
// then. The port is given up after the helper has been finished, so that another test cannot be
// handed it while this daemon still listens.
daemon_run::~daemon_run()
{
    close_writer();
    finish_helper();
    close_fd(&port_lock_.fd);
    std::string reports = wrapper_reports(dir, true);
    if (!reports.empty())
        harness_failure("the wrapper reported errors in " + dir + ":\n" + reports);
    if (harness_failed()) {
        std::fprintf(stderr, "ringwatch test run kept in %s\n", dir.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string daemon_run::path(const std::string &name) const
{
    return dir + "/" + name;
}

std::string daemon_run::pid_file() const
{
    return dir + "/run/" + basename_of(pid_path);
}

std::vector<std::string> daemon_run::fifo_args() const
{
    return {"-syslog-fifo", fifo, "-port", std::to_string(port)};
}

bool daemon_run::start(const std::vector<std::string> &args, const std::optional<std::string> &config)
{
    if (running()) {
        harness_failure("start() while the previous daemon still runs");
        return false;
    }
    // The daemon may have ended, but its helper still has to be reaped, and its pipe ends closed,
    // before the members holding them are overwritten below.
    finish_helper();
    // Log files are left out here. They stay in the directory across restarts and the destructor
    // reads them all, so counting them now would report them twice.
    std::string reports = wrapper_reports(dir, false);   // before a restart empties stderr
    if (!reports.empty())
        harness_failure("the wrapper reported errors in " + dir + ":\n" + reports);
    parent_status = -1;
    pid = 0;
    daemon_cpu = 0;
    daemon_reaped = {};
    daemon_status_ = -1;
    // True means there is no daemon to wait for. It holds until a REPORT_PARENT brings a pid above
    // 0, so after a start that fails early running() is false and wait_exit() returns -1 at once.
    daemon_done_ = true;

    // A new number for each start gives directories ns1, ns2 and so on, which keeps the
    // configuration and syslog capture of an earlier start out of this one.
    std::string ns = dir + "/ns" + std::to_string(++run_number_);
    make_ns_dirs(ns);
    if (config && !measured && !write_file(ns + "/etc/" + basename_of(config_path), *config)) {
        harness_failure("cannot write the configuration into " + ns);
        return false;
    }
    // A pid file left by the previous daemon would satisfy wait_pid_file() at once with the old
    // pid.
    unlink(pid_file().c_str());
    capture_path_ = ns + "/syslog";

    helper_args a;
    a.plan = make_plan(dir, ns, config.has_value());
    a.plan.private_network = private_network;
    if (measured) {
        a.plan.dev_options.clear();
        a.plan.kmsg.clear();
        a.plan.upper_on_tmpfs = true;
        a.plan.config_text = config.value_or("");
    }
    a.open_fds_below = open_fds_below;
    a.environment = environment;
    a.dir = dir;
    a.out_path = measured ? "/dev/null" : dir + "/stdout";
    a.err_path = dir + "/stderr";
    a.capture_path = capture_path_;
    // The order decides who runs whom. With wrapper {"nice"} and "valgrind -q" in the environment,
    // the command becomes nice, valgrind, -q, the daemon, then args.
    a.argv = wrapper;
    std::vector<std::string> env_words = measured ? std::vector<std::string>() : wrapper_words();
    a.argv.insert(a.argv.end(), env_words.begin(), env_words.end());
    a.argv.push_back(RINGWATCH_BIN);
    a.argv.insert(a.argv.end(), args.begin(), args.end());

    int sock = bind_log_socket(a.plan.log_socket);
    int status_pipe[2], control_pipe[2];
    if (sock < 0 || pipe2(status_pipe, O_CLOEXEC) < 0) {
        harness_failure(std::string("cannot prepare the run: ") + std::strerror(errno));
        close_fd(&sock);
        return false;
    }
    // Close-on-exec keeps these ends out of programs the helper executes. A copy of the status
    // pipe's write end surviving there would hold back the end of file that read_reports() takes
    // as the helper's end.
    if (pipe2(control_pipe, O_CLOEXEC) < 0) {
        harness_failure(std::string("pipe: ") + std::strerror(errno));
        close(status_pipe[0]);
        close(status_pipe[1]);
        close(sock);
        return false;
    }
    // Output still buffered here would be copied into the child by fork() and could be written
    // twice.
    std::fflush(nullptr);
    pid_t h = fork();
    if (h == 0)
        helper_main(a, status_pipe[1], control_pipe[0], sock);
    // The parent must drop its own copy of the write end, or the status pipe would never reach end
    // of file.
    close(status_pipe[1]);
    close(control_pipe[0]);
    close(sock);
    status_fd_ = status_pipe[0];
    control_fd_ = control_pipe[1];
    if (h < 0) {
        harness_failure(std::string("fork: ") + std::strerror(errno));
        close_fd(&status_fd_);
        close_fd(&control_fd_);
        return false;
    }
    helper_ = h;

    errors_.clear();
    got_parent_ = false;
    auto deadline = deadline_after(WAIT_MS);
    // The loop ends with the parent's report, the helper's end or the deadline. A helper that
    // fails during set-up closes the pipe by ending, so errors_ is looked at first.
    while (!got_parent_ && status_fd_ >= 0 && ms_left(deadline) > 0)
        read_reports(ms_left(deadline));
    if (!errors_.empty()) {
        harness_failure(std::string("cannot start ") + RINGWATCH_BIN + ": " + errors_);
        finish_helper();
        return false;
    }
    if (!got_parent_) {
        harness_failure(std::string("the started ") + RINGWATCH_BIN + " did not exit within " + std::to_string(WAIT_MS) + " ms");
        finish_helper();
        return false;
    }
    // True says that the started process exited, not that it succeeded: parent_status may be
    // non-zero, and pid is 0 if it forked no daemon.
    return true;
}

// Waits up to timeout_ms for a report from the helper, then takes in every
// report already waiting.
void daemon_run::read_reports(int timeout_ms)
{
    int wait = timeout_ms;
    while (status_fd_ >= 0) {
        pollfd p {status_fd_, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        // Later rounds poll without waiting, so the loop drains what is queued and returns.
        wait = 0;
        helper_report rep;
        ssize_t n = read(status_fd_, &rep, sizeof rep);
        if (n < 0 && errno == EINTR)
            continue;
        // Reports are written atomically, so a read gives a whole record; 0 bytes means that the
        // last write end is closed.
        if (n != static_cast<ssize_t>(sizeof rep)) {
            close_fd(&status_fd_);   // the helper has ended
            return;
        }
        if (rep.kind == REPORT_ERROR) {
            errors_ += (errors_.empty() ? "" : "; ") + std::string(rep.text);
        } else if (rep.kind == REPORT_PARENT) {
            got_parent_ = true;
            parent_status = decode_status(rep.status);
            pid = rep.pid;
            daemon_done_ = pid <= 0;
        } else if (rep.kind == REPORT_DAEMON) {
            daemon_status_ = decode_status(rep.status);
            daemon_cpu = rep.cpu;
            daemon_reaped = steady::time_point(std::chrono::duration_cast<steady::duration>(
                std::chrono::nanoseconds(rep.reaped_ns)));
            daemon_done_ = true;
        }
    }
}

// Closes the control pipe (the helper then kills a daemon still running),
// takes the last reports and reaps the helper.
void daemon_run::finish_helper()
{
    // This must come before the wait below. With the control pipe open, the helper would have no
    // cause to end a running daemon, and the loop would use up its whole deadline.
    close_fd(&control_fd_);
    if (helper_ <= 0) {
        close_fd(&status_fd_);
        return;
    }
    auto deadline = deadline_after(WAIT_MS);
    // The final REPORT_DAEMON is taken in here, so status and CPU time are also known after
    // kill_daemon().
    while (status_fd_ >= 0 && ms_left(deadline) > 0)
        read_reports(ms_left(deadline));
    if (status_fd_ >= 0) {
        harness_failure("the harness's helper did not end; killed");
        kill(helper_, SIGKILL);
        close_fd(&status_fd_);
    }
    int status;
    while (waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
    }
    // Zero makes a repeated call harmless, as when the destructor follows kill_daemon(), and keeps
    // a reaped pid, which the system may reuse, from being signalled.
    helper_ = 0;
}

bool daemon_run::open_writer(int timeout_ms)
{
    if (writer_fd_ >= 0)
        return true;
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        // A non-blocking open for writing fails with ENXIO while nobody has the FIFO open for
        // reading. That is retried, whereas a blocking open would hang if the daemon died first.
        writer_fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer_fd_ >= 0)
            return true;
        if (errno != ENXIO || ms_left(deadline) == 0 || !running())
            return false;
        sleep_ms(2);
    }
}

bool daemon_run::write(const std::string &text, int timeout_ms)
{
    if (writer_fd_ < 0)
        return false;
    auto deadline = deadline_after(timeout_ms);
    std::size_t done = 0;
    while (done < text.size()) {
        // The descriptor is non-blocking, so a full FIFO gives a partial count or EAGAIN; done
        // keeps the place, and poll() waits for room.
        ssize_t n = ::write(writer_fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p {writer_fd_, POLLOUT, 0};
        if (ms_left(deadline) == 0 || poll(&p, 1, ms_left(deadline)) == 0)
            return false;
    }
    return true;
}

void daemon_run::close_writer()
{
    close_fd(&writer_fd_);
}

bool daemon_run::wait_ready(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    if (!open_writer(timeout_ms))
        return false;
    // Both steps share one deadline: of 5000 ms, 1200 spent on opening the FIFO leave 3800 for
    // listening.
    return wait_listening(ms_left(deadline));
}

bool daemon_run::wait_listening(int timeout_ms)
{
    wait_for([&] { return is_listening(port, pid) || !running(); }, timeout_ms);
    // The wait also stops when the daemon ends, so the port is asked once more to tell the two
    // outcomes apart.
    return is_listening(port, pid);
}

pid_t daemon_run::wait_pid_file(int timeout_ms) const
{
    pid_t found = -1;
    wait_for(
        [&] {
            std::string text = read_file(pid_file());
            // Without the line end the number may be cut short: "12" could be the start of
            // "1234\n".
            if (text.empty() || text.back() != '\n')
                return false;
            found = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
            return true;
        },
        timeout_ms);
    return found;
}

int daemon_run::wait_exit(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    // A closed status pipe ends the wait too, since no report can follow. After the daemon's end
    // pid keeps its value, so further calls return the same status.
    while (pid > 0 && !daemon_done_ && status_fd_ >= 0 && ms_left(deadline) > 0)
        read_reports(ms_left(deadline));
    return pid > 0 && daemon_done_ ? daemon_status_ : -1;
}

bool daemon_run::running()
{
    read_reports(0);
    return pid > 0 && !daemon_done_ && status_fd_ >= 0;
}

bool daemon_run::signal_daemon(int sig)
{
    // The signal travels as one byte, so 256 would arrive as 0. Calling running() first takes in a
    // waiting report of the daemon's end.
    if (!running() || sig <= 0 || sig > 255)
        return false;
    unsigned char byte = static_cast<unsigned char>(sig);
    return ::write(control_fd_, &byte, 1) == 1;
}

void daemon_run::kill_daemon()
{
    finish_helper();
}

std::string daemon_run::out() const
{
    return read_file(dir + "/stdout");
}

std::string daemon_run::err() const
{
    return read_file(dir + "/stderr");
}

// The capture file holds records of a decimal length, a line end and that many bytes. In
// "5\nhello3\nabc" the first line end is at 1, the text is taken from 2 and the next record starts
// at 7. Going by length keeps line ends inside a datagram intact.
std::vector<std::string> daemon_run::syslog_lines() const
{
    std::vector<std::string> lines;
    if (capture_path_.empty())
        return lines;
    std::string data = read_file(capture_path_);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string::npos)
            break;
        std::size_t len = std::strtoul(data.c_str() + pos, nullptr, 10);
        if (nl + 1 + len > data.size())
            break;   // a record still being written
        lines.push_back(data.substr(nl + 1, len));
        pos = nl + 1 + len;
    }
    return lines;
}

// In "<14>Dec  8 12:34:56 ringwatch[7]: hi" gt is 3, the stamp covers 4 to 18, the blank is at 19,
// the tag starts at 20, the colon is at 32 and the text starts at 34.
std::optional<syslog_message> parse_syslog(const std::string &datagram)
{
    // "<PRI>" "Mmm dd hh:mm:ss" " " tag ": " text
    if (datagram.size() < 3 || datagram[0] != '<')
        return std::nullopt;
    std::size_t gt = datagram.find('>');
    if (gt == std::string::npos || gt < 2)
        return std::nullopt;
    syslog_message m;
    char *end;
    m.priority = static_cast<int>(std::strtol(datagram.c_str() + 1, &end, 10));
    // The number must run right up to the '>', so "<1x>" is refused.
    if (end != datagram.c_str() + gt)
        return std::nullopt;
    constexpr std::size_t STAMP_LEN = 15;
    if (datagram.size() < gt + 1 + STAMP_LEN + 1 || datagram[gt + 1 + STAMP_LEN] != ' ')
        return std::nullopt;
    m.stamp = datagram.substr(gt + 1, STAMP_LEN);
    std::size_t tag_start = gt + 1 + STAMP_LEN + 1;
    // The first ": " behind the stamp ends the tag; later ones belong to the text.
    std::size_t colon = datagram.find(": ", tag_start);
    if (colon == std::string::npos)
        return std::nullopt;
    m.tag = datagram.substr(tag_start, colon - tag_start);
    m.text = datagram.substr(colon + 2);
    return m;
}
