// rsyslog_fifo_test.cpp - no call lost between the kernel, rsyslogd and the
// monitor: the holder keeps the FIFO open while rsyslogd is sent SIGHUP or
// restarted, rsyslogd's queue keeps the calls while the monitor is away, and
// only call lines reach the FIFO, however many other lines the kernel logs.

#include "rsyslogd.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A kernel call line from a caller number of its own, so that no call is a
// repeat of another.
std::string kernel_call(int n)
{
    return "<6>isdn_net: call from " + std::to_string(n) + ",1,0 -> 45\n";
}

std::string kernel_noise(int n)
{
    return "<6>eth0: link state changed, event " + std::to_string(n) + "\n";
}

// The caller numbers of the log lines "YYYY/MM/DD HH:MM:SS 0N 45", in order.
std::vector<int> logged_callers(const std::string &log)
{
    std::vector<int> callers;
    std::istringstream in(log);
    std::string date, time, caller, called;
    while (in >> date >> time >> caller >> called)
        callers.push_back(std::stoi(caller));
    return callers;
}

std::vector<int> range(int from, int count)
{
    std::vector<int> v;
    for (int i = 0; i < count; i++)
        v.push_back(from + i);
    return v;
}

class rsyslog_fifo : public rsyslogd_test {
protected:
    std::unique_ptr<daemon_run> d;
    std::string logs, kmsg, conf;

    void SetUp() override
    {
        rsyslogd_test::SetUp();
        if (IsSkipped())
            return;
        d = std::make_unique<daemon_run>();
        logs = d->path("logs");
        make_dir(logs);
        kmsg = d->path("kmsg");
        ASSERT_EQ(mkfifo(kmsg.c_str(), 0600), 0);
        std::string snippet = snippet_for(d->fifo);
        ASSERT_FALSE(snippet.empty());
        ASSERT_TRUE(write_file(d->path("rsyslog-ringwatch.conf"), snippet));
        conf = "include(file=\"" + d->path("rsyslog-ringwatch.conf") + "\")\n";
    }

    [[nodiscard]] bool start_monitor()
    {
        std::vector<std::string> args = d->fifo_args();
        args.push_back(logs);
        return d->start(args) && wait_listening(d->port);
    }

    std::string general_log() const { return read_file(logs + "/ringwatch.log"); }

    // Waits until the general log holds n lines.
    bool wait_logged(std::size_t n, int timeout_ms)
    {
        return wait_for([&] { return logged_callers(general_log()).size() >= n; }, timeout_ms);
    }
};

// SIGHUP makes rsyslogd close the FIFO, and so does a restart; with the
// holder's end open the monitor never reads an end of its source, keeps its
// pid, and every call sent around them is logged once, in order.
TEST_F(rsyslog_fifo, monitor_survives_hup_and_restart_of_rsyslogd)
{
    fifo_holder holder;
    ASSERT_TRUE(holder.start(d->fifo));
    ASSERT_TRUE(start_monitor());
    const pid_t monitor = d->pid;
    rsyslogd_run rs(rsyslogd, d->dir);
    ASSERT_TRUE(rs.start(conf, kmsg));

    int sent = 0;
    auto send_calls = [&](int count) {
        for (int i = 0; i < count; i++)
            ASSERT_TRUE(rs.write_kmsg(kernel_call(1000 + sent++)));
    };
    // HUPs while calls are on their way through rsyslogd.
    for (int round = 0; round < 3; round++) {
        send_calls(40);
        ASSERT_TRUE(rs.hup());
    }
    send_calls(40);
    ASSERT_TRUE(wait_logged(sent, 20000)) << general_log();

    // A restart: rsyslogd stops (with nothing left in its kernel log to
    // read, since our stand-in for it keeps no lines while no one reads)
    // and starts again; calls then go on.
    EXPECT_EQ(rs.stop(), 0);
    ASSERT_TRUE(rs.start(conf, kmsg));
    send_calls(40);
    ASSERT_TRUE(rs.hup());
    send_calls(40);
    ASSERT_TRUE(wait_logged(sent, 20000)) << general_log();

    EXPECT_EQ(logged_callers(general_log()), range(1000, sent));
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->pid, monitor);
    EXPECT_EQ(d->err(), "");
    std::printf("hup and restart: %d calls sent, %zu in the call log, monitor pid %d before and %d after\n", sent,
                logged_callers(general_log()).size(), static_cast<int>(monitor), static_cast<int>(d->pid));
}

// While the monitor is stopped, calls among a flood of other kernel lines
// wait: the FIFO holds what fits, rsyslogd's action queue the rest. Started
// again, the monitor gets every call once, in order.
TEST_F(rsyslog_fifo, calls_wait_while_the_monitor_is_away)
{
    fifo_holder holder;
    ASSERT_TRUE(holder.start(d->fifo));
    rsyslogd_run rs(rsyslogd, d->dir);
    ASSERT_TRUE(rs.start(conf, kmsg));
    ASSERT_TRUE(start_monitor());
    ASSERT_TRUE(rs.write_kmsg(kernel_call(1)));
    ASSERT_TRUE(wait_logged(1, WAIT_MS));
    d->kill_daemon();

    // More calls than the FIFO's 64 KiB hold, each behind a few other lines.
    const int calls = 1500;
    std::string burst;
    for (int i = 0; i < calls; i++) {
        for (int j = 0; j < 4; j++)
            burst += kernel_noise(4 * i + j);
        burst += kernel_call(10000 + i);
    }
    ASSERT_TRUE(rs.write_kmsg(burst));
    // Every call waits in the FIFO before the monitor comes back (a call
    // line is over 60 bytes); a look with FIONREAD reads nothing.
    int look = open(d->fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(look, 0);
    int waiting = 0;
    EXPECT_TRUE(wait_for([&] { return ioctl(look, FIONREAD, &waiting) == 0 && waiting >= 60 * calls; }, 20000))
        << waiting << " bytes wait";
    close(look);

    ASSERT_TRUE(start_monitor());
    ASSERT_TRUE(wait_logged(1 + calls, 50000)) << logged_callers(general_log()).size() << " logged";
    std::vector<int> expected = {1};
    for (int c : range(10000, calls))
        expected.push_back(c);
    EXPECT_EQ(logged_callers(general_log()), expected);
    std::printf("monitor away: %d calls sent among %d other lines, %zu delivered\n", calls, 4 * calls,
                logged_callers(general_log()).size() - 1);
}

// A kernel that floods its log at 100,000 lines a second, with calls among
// them, while the monitor runs: every call arrives.
TEST_F(rsyslog_fifo, calls_get_through_a_kernel_flood)
{
    fifo_holder holder;
    ASSERT_TRUE(holder.start(d->fifo));
    ASSERT_TRUE(start_monitor());
    rsyslogd_run rs(rsyslogd, d->dir);
    ASSERT_TRUE(rs.start(conf, kmsg));

    // 100 slices of 10 ms, each 1000 other lines and 2 calls.
    const int slices = 100, noise_per_slice = 1000, calls_per_slice = 2;
    auto begin = std::chrono::steady_clock::now();
    int noise = 0, calls = 0;
    for (int s = 0; s < slices; s++) {
        std::string text;
        for (int i = 0; i < noise_per_slice; i++) {
            text += kernel_noise(noise++);
            if (i % (noise_per_slice / calls_per_slice) == 0)
                text += kernel_call(20000 + calls++);
        }
        ASSERT_TRUE(rs.write_kmsg(text));
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (s + 1)));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    ASSERT_TRUE(wait_logged(calls, 30000)) << logged_callers(general_log()).size() << " logged";
    EXPECT_EQ(logged_callers(general_log()), range(20000, calls));
    std::printf("kernel flood: %d other lines and %d calls in %.2f s (%.0f lines/s), %zu calls delivered\n", noise,
                calls, seconds, (noise + calls) / seconds, logged_callers(general_log()).size());
}

}   // namespace
