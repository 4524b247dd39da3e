// run.cpp - one run: the peers up, both callers at once, the feed's
// memory sampled while the calls go, then everything stopped and read.

#include "run.h"

#include "call_log.h"
#include "peers.h"
#include "process_sample.h"
#include "sipp_log.h"
#include "wire.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <unistd.h>

volatile std::sig_atomic_t stop_signal = 0;

namespace {

constexpr int RECV_TIMEOUT_MS = 5000;   // a call with no answer in this time has failed
constexpr int SAMPLE_MS = 100;          // between two samples of the feed's memory
constexpr int QUIET_MS = 2000;          // after the callers, the call log is complete once it
                                        // has not grown for this long
constexpr long RSS_AFTER = 10000;       // calls after which the feed's memory must stay flat

const char *FEED_CALLER = "0301";       // the monitor shows caller 0301N for call N
const char *PHONE_CALLER = "0302";

// Waits while done() is false, at most timeout_ms and never past a signal.
bool wait_unless_stopped(const std::function<bool()> &done, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms && !stop_signal; waited += 10) {
        if (done())
            return true;
        usleep(10000);
    }
    return done();
}

// The feed over the run, every SAMPLE_MS: the calls reported so far, its
// resident memory and its CPU time.
class feed_sampler {
public:
    void start(pid_t pid, const std::atomic<long> *reported)
    {
        pid_ = pid;
        reported_ = reported;
        thread_ = std::thread([this] {
            while (!stopping_) {
                take();
                usleep(SAMPLE_MS * 1000);
            }
        });
    }
    // Takes a last sample, then stops.
    void stop()
    {
        stopping_ = true;
        if (!thread_.joinable())
            return;
        thread_.join();
        take();
    }
    ~feed_sampler() { stop(); }
    std::vector<feed_sample> samples;   // read after stop()

private:
    void take()
    {
        feed_sample s {reported_->load(), rss_kb(pid_), cpu_ms(pid_)};
        if (s.rss_kb >= 0 && s.cpu_ms >= 0)
            samples.push_back(s);
    }
    pid_t pid_ = 0;
    const std::atomic<long> *reported_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_ {false};
};

caller_figures read_caller(const std::string &base, int status)
{
    caller_figures f;
    caller_log log = read_caller_log(base + ".log");
    std::map<std::string, long> counts = final_counts(base + ".stat");
    f.status = status;
    f.placed = static_cast<long>(log.sent.size());
    f.rang = static_cast<long>(log.rang.size());
    f.timed_out = counts["FailedTimeoutOnRecv(C)"];
    f.refused = unexpected_answers(base + ".err");
    for (const auto &r : log.rang) {
        auto sent = log.sent.find(r.first);
        if (sent != log.sent.end())
            f.ring_ms.push_back(static_cast<double>(r.second - sent->second) / 1000.0);
    }
    return f;
}

std::string dropped_lines(const std::string &feed_log)
{
    std::string found;
    std::size_t start = 0;
    for (std::size_t nl = feed_log.find('\n'); nl != std::string::npos; nl = feed_log.find('\n', start)) {
        std::string line = feed_log.substr(start, nl - start);
        if (line.find("dropped") != std::string::npos)
            found += line + "\n";
        start = nl + 1;
    }
    return found;
}

}   // namespace

run_figures run_at(long calls, int rate)
{
    run_figures f;
    f.requested = calls;
    f.rate = rate;
    sip_rig rig;
    tmpfs_mount logs(rig.dir + "/logs");
    call_log_follower log;
    child_process phone, feed_caller, phone_caller;
    if (!logs.mounted || !start_monitor(rig, logs.dir) || !log.start(logs.dir, CALL_LOG)) {
        f.failure = "the monitor did not start";
        return f;
    }
    if (!start_kamailio(rig, 2 * rate)) {
        f.failure = "kamailio did not start";
        return f;
    }
    f.kamailio_shm_mb = rig.kamailio_shm_mb;
    if (!start_feed(rig)) {
        f.failure = "ringwatch-sip did not register:\n" + rig.feed_log();
        return f;
    }
    // Its port, while it is the only contact.
    std::string contact = rig.contact_address();
    int feed_port = static_cast<int>(std::strtol(contact.c_str() + contact.rfind(':') + 1, nullptr, 10));
    int phone_port = 0;
    if (!start_phone(rig, &phone, &phone_port)) {
        f.failure = "the reference phone did not register";
        return f;
    }
    wire_watch wire;
    if (!wire.start({feed_port, phone_port}, &f.wire_missing) && f.wire_missing.empty())
        f.wire_missing = "no capture";

    long feed_cpu = cpu_ms(rig.feed.pid), phone_cpu = cpu_ms(phone.pid);
    feed_sampler memory;
    memory.start(rig.feed.pid, &log.lines);
    int run_s = static_cast<int>(calls / rate) + 1;
    caller_plan to_feed {"feed-caller", FEED_CALLER, TEST_ACCOUNT, TEST_DIALLED, calls, rate,
                         RECV_TIMEOUT_MS, run_s + 30};
    caller_plan to_phone {"phone-caller", PHONE_CALLER, PHONE_ACCOUNT, PHONE_ACCOUNT, calls, rate,
                          RECV_TIMEOUT_MS, run_s + 30};
    if (!start_caller(rig, to_feed, &feed_caller) || !start_caller(rig, to_phone, &phone_caller)) {
        f.failure = "sipp did not start";
        return f;
    }
    // sipp ends itself at its time-out; this is for a sipp that does not.
    bool ended = wait_unless_stopped([&] { return !feed_caller.running() && !phone_caller.running(); },
                                     (run_s + 40) * 1000);
    f.feed.status = feed_caller.stop(SIGKILL);
    f.phone.status = phone_caller.stop(SIGKILL);
    // The call log is complete with every call in it, or once it has not grown for QUIET_MS.
    for (long before = -1; log.lines != before && log.lines < calls && !stop_signal;) {
        before = log.lines;
        wait_unless_stopped([&] { return log.lines >= calls; }, QUIET_MS);
    }
    f.feed_cpu_ms = cpu_ms(rig.feed.pid) - feed_cpu;
    f.phone_cpu_ms = cpu_ms(phone.pid) - phone_cpu;
    memory.stop();
    wire.stop();
    f.feed_wire_ms = wire.ring_ms(feed_port);
    f.phone_wire_ms = wire.ring_ms(phone_port);
    f.wire_dropped = wire.dropped;
    f.kamailio_shm_used_kb = kamailio_shm_max_used_kb(rig);

    // The monitor reads to the end of its FIFO and exits once its writers are gone.
    rig.stop_feed(SIGTERM);
    rig.stop_holder();
    rig.monitor.wait_exit(WAIT_MS);
    log.stop();

    f.feed = read_caller(rig.dir + "/feed-caller", f.feed.status);
    f.phone = read_caller(rig.dir + "/phone-caller", f.phone.status);
    caller_log sent = read_caller_log(rig.dir + "/feed-caller.log");
    for (const auto &s : sent.sent) {
        auto seen = log.first_seen.find(s.first);
        if (seen != log.first_seen.end()) {
            f.reported++;
            f.line_ms.push_back(static_cast<double>(seen->second - s.second) / 1000.0);
        }
    }
    f.repeated = log.repeated;
    if (!memory.samples.empty()) {
        f.rss_start_kb = memory.samples.front().rss_kb;
        f.rss_end_kb = memory.samples.back().rss_kb;
        for (const feed_sample &s : memory.samples) {
            f.rss_max_kb = std::max(f.rss_max_kb, s.rss_kb);
            if (f.rss_10k_kb < 0 && s.calls >= RSS_AFTER)
                f.rss_10k_kb = s.rss_kb;
            if (s.calls >= static_cast<long>(f.steps.size() + 1) * RSS_AFTER)
                f.steps.push_back(s);
        }
    }
    f.feed_dropped = dropped_lines(rig.feed_log());
    if (stop_signal)
        f.failure = "stopped by signal " + std::to_string(stop_signal);
    else if (!ended)
        f.failure = "sipp did not end in time";
    // The run's directory is kept for a look at what went wrong.
    if (!f.failure.empty() || f.reported != calls || f.feed.rang != calls || f.phone.rang != calls)
        ADD_FAILURE() << "run at " << rate << "/s: " << (f.failure.empty() ? "calls lost or refused" : f.failure);
    return f;
}
