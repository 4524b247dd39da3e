// daemon_run.h - runs the built ringwatch daemon for end-to-end tests.
//
// Every daemon runs in a private mount namespace (namespaces.h), so its fixed
// paths land in the run's own directory and never touch this machine:
//   /etc        an overlay whose upper layer holds only the test's ringwatch.conf
//               (or nothing: no configuration file)
//   /var/run    the directory <dir>/run, so the pid file is <dir>/run/ringwatch.pid
//   /proc/kmsg  the run's FIFO <dir>/fifo (kernel-format tests write into it)
//   /dev/log    a datagram socket owned by the harness, drained at once (the
//               daemon never blocks on it); messages are returned by syslog_lines()
// The daemon starts in <dir> as its working directory, with standard input
// from /dev/null and standard output and error in <dir>/stdout and <dir>/stderr
// (a measured run's standard output goes to /dev/null). The helper process
// that holds the namespace and reaps the daemon is in daemon_helper.h.
// With RINGWATCH_TEST_WRAPPER set in the test's environment (tools/valgrind-tests.sh),
// its words go in front of the daemon's command line (behind the run's own
// wrapper, if it has one), and a test fails where
// the wrapper left "==<pid>==" lines on stderr or non-empty <dir>/valgrind* files.
//
// A typical test:
//   TEST_F(daemon_test, reports_a_call) {
//       daemon_run d;
//       ASSERT_TRUE(d.start(d.fifo_args()));
//       ASSERT_TRUE(d.wait_ready());
//       ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
//       d.close_writer();
//       EXPECT_EQ(d.wait_exit(), 1);
//       EXPECT_EQ(mask_timestamps(d.out()),
//                 "ringwatch: incoming call: YYYY/MM/DD HH:MM:SS 0301 -> 45\n");
//   }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include "helpers.h"
#include "namespaces.h"

// Skips the current test (from a TEST body or SetUp) when namespaces cannot
// be used, saying so and, for a user other than root, that they need root.
#define REQUIRE_NAMESPACES()                                                 \
    do {                                                                     \
        std::string why_;                                                    \
        if (!namespaces_available(&why_))                                    \
            GTEST_SKIP() << "private mount namespaces unavailable"           \
                         << (geteuid() != 0 ? " (they need root)" : "")      \
                         << ": " << why_;                                    \
    } while (0)

// Fixture for tests that start daemons: skips them where namespaces cannot be
// used. A derived SetUp calls daemon_test::SetUp() first and returns if
// IsSkipped().
class daemon_test : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_NAMESPACES(); }
};

struct port_lock {
    int port = 0;
    int fd = -1;   // holds the reservation of the port
};

// One directory under /tmp and the daemon started in it. The directory is
// removed at the end unless the test has failed (then its path is printed).
// start() may be called again once the previous daemon has ended (a restart):
// the directory, FIFO and port stay; output, syslog and pid file start afresh.
class daemon_run {
    port_lock port_lock_;   // before port, which is taken from it

public:
    daemon_run();
    ~daemon_run();
    daemon_run(const daemon_run &) = delete;
    daemon_run &operator=(const daemon_run &) = delete;

    const std::string dir;    // /tmp/ringwatch-test.XXXXXX, the daemon's working directory
    const std::string fifo;   // <dir>/fifo, also what the daemon sees as /proc/kmsg
    const int port;           // a free TCP port, reserved for this test process

    std::string path(const std::string &name) const;   // <dir>/<name>
    std::string pid_file() const;                      // <dir>/run/ringwatch.pid
    // "-syslog-fifo <fifo> -port <port>": the usual start of a command line.
    std::vector<std::string> fifo_args() const;

    // Starts the daemon with these arguments (without the program name) and
    // this text as /etc/ringwatch.conf (none: the file is absent). Returns
    // once the started process has exited (it forks the daemon and exits);
    // false, with a failure (failure.h), if the namespace could not be set up.
    [[nodiscard]] bool start(const std::vector<std::string> &args,
                             const std::optional<std::string> &config = std::nullopt);
    // Set before start():
    bool private_network = false;   // a network namespace of its own, with only loopback up:
                                    // every port is free there (5001 too), but the test's
                                    // clients cannot reach it
    int open_fds_below = 0;         // above 3: the daemon starts with descriptors 3 to N-1
                                    // open (on /dev/null), so its own first one is N
    std::vector<std::string> wrapper;   // words in front of the daemon's command line (and of
                                        // RINGWATCH_TEST_WRAPPER's), run inside the namespace
    std::vector<std::string> environment;   // "NAME=value" entries set in the daemon's
                                            // environment (and so its commands')
    // A measured run (the benchmark): the namespace holds only what a monitor
    // reading its FIFO needs (the machine's /dev and /proc/kmsg, no /dev/log
    // capture), the configuration lies in a tmpfs of the namespace's own,
    // standard output goes to /dev/null (out() is empty), and no
    // RINGWATCH_TEST_WRAPPER goes in front of the daemon.
    bool measured = false;

    int parent_status = -1;   // exit status of the started process: 0 normally
    pid_t pid = 0;            // the daemon it forked; 0 if there was none
    // Once wait_exit() has seen the daemon end: the user and system CPU time
    // it used (wait4), and when the helper reaped it, so that a measured time
    // can end there, without the report's way to this process.
    double daemon_cpu = 0;
    steady::time_point daemon_reaped {};

    // Opens the FIFO for writing, which lets the daemon's blocking open of its
    // source return. False if the daemon does not open it in time or has ended.
    [[nodiscard]] bool open_writer(int timeout_ms = WAIT_MS);
    // Writes all of the text into the FIFO; false on error or time-out.
    [[nodiscard]] bool write(const std::string &text, int timeout_ms = WAIT_MS);
    void close_writer();   // the daemon then reads to EOF and exits 1
    // open_writer() if not yet open, then wait_listening().
    [[nodiscard]] bool wait_ready(int timeout_ms = WAIT_MS);
    // Waits until the daemon listens on port (in its own network namespace
    // with private_network); false if it ends first or not in time. Alone,
    // for a caller that holds a writer of the FIFO of its own.
    [[nodiscard]] bool wait_listening(int timeout_ms = WAIT_MS);

    // The pid written in the pid file, once it holds a whole line; -1 if not in time.
    pid_t wait_pid_file(int timeout_ms = WAIT_MS) const;
    // The daemon's exit status (128 + signal if killed); -1 if still running
    // after the time-out or if there is no daemon.
    int wait_exit(int timeout_ms = WAIT_MS);
    bool running();
    // Sends sig to the daemon while it runs (never to a reused pid); false if it has ended.
    bool signal_daemon(int sig);
    void kill_daemon();   // SIGKILL and reap; the destructor does this too

    std::string out() const;   // standard output so far (fully buffered: complete after exit)
    std::string err() const;   // standard error so far
    // Every datagram sent to /dev/log since start, as sent: "<PRI>Mmm dd hh:mm:ss ringwatch[PID]: text".
    std::vector<std::string> syslog_lines() const;

private:
    int run_number_ = 0;
    std::string capture_path_;  // syslog datagrams of the current start
    std::string errors_;        // set-up failures reported by the helper
    bool got_parent_ = false;
    pid_t helper_ = 0;          // our child that holds the namespace and reaps the daemon
    int status_fd_ = -1;        // reports from the helper
    int control_fd_ = -1;       // to the helper: a byte is a signal for the daemon; EOF kills it
    int writer_fd_ = -1;
    int daemon_status_ = -1;
    bool daemon_done_ = true;
    void read_reports(int timeout_ms);
    void finish_helper();
};

// The words of RINGWATCH_TEST_WRAPPER (split at blanks), for instance
// "valgrind -q --error-exitcode=99 --log-file=valgrind.%p.log": what goes in
// front of the daemon's command line, and of another program's a test runs
// as a daemon in the run's directory (its logs are checked as the daemon's).
std::vector<std::string> wrapper_words();

// One syslog datagram taken apart; see parse_syslog.
struct syslog_message {
    int priority = -1;   // facility * 8 + severity: LOG_USER|LOG_INFO is 14
    std::string stamp;   // "Mmm dd hh:mm:ss"
    std::string tag;     // "ringwatch[PID]"
    std::string text;    // behind ": ", as sent
};
std::optional<syslog_message> parse_syslog(const std::string &datagram);
