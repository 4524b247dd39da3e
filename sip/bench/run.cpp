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

// Everything one run starts; each goes, stopped by its pid, with the object.
struct run_peers {
    sip_rig rig;
    tmpfs_mount logs {rig.dir + "/logs"};
    call_log_follower log;
    child_process phone;
    int feed_port = 0;
    int phone_port = 0;
};

// The monitor, kamailio, ringwatch-sip and the phone; why not, empty when all are up.
std::string start_peers(run_peers *p, int rate)
{
    if (!p->logs.mounted || !start_monitor(p->rig, p->logs.dir) || !p->log.start(p->logs.dir, CALL_LOG))
        return "the monitor did not start";
    if (!start_kamailio(p->rig, 2 * rate))
        return "kamailio did not start";
    if (!start_feed(p->rig))
        return "ringwatch-sip did not register:\n" + p->rig.feed_log();
    // Its port, while it is the only contact.
    std::string contact = p->rig.contact_address();
    p->feed_port = static_cast<int>(std::strtol(contact.c_str() + contact.rfind(':') + 1, nullptr, 10));
    if (!start_phone(p->rig, &p->phone, &p->phone_port))
        return "the reference phone did not register";
    return std::string();
}

// Both callers at once, the feed sampled meanwhile; returns once they have
// ended and the call log holds every call (or has stopped growing).
void place_calls(run_peers *p, run_figures *f, feed_sampler *feed)
{
    child_process feed_caller, phone_caller;
    long feed_cpu = cpu_ms(p->rig.feed.pid), phone_cpu = cpu_ms(p->phone.pid);
    feed->start(p->rig.feed.pid, &p->log.lines);
    int run_s = static_cast<int>(f->requested / f->rate) + 1;
    caller_plan to_feed {"feed-caller", FEED_CALLER, TEST_ACCOUNT, TEST_DIALLED, f->requested, f->rate,
                         RECV_TIMEOUT_MS, run_s + 30};
    caller_plan to_phone {"phone-caller", PHONE_CALLER, PHONE_ACCOUNT, PHONE_ACCOUNT, f->requested, f->rate,
                          RECV_TIMEOUT_MS, run_s + 30};
    if (!start_caller(p->rig, to_feed, &feed_caller) || !start_caller(p->rig, to_phone, &phone_caller)) {
        f->failure = "sipp did not start";
        return;
    }
    // sipp ends itself at its time-out; this is for a sipp that does not.
    if (!wait_unless_stopped([&] { return !feed_caller.running() && !phone_caller.running(); },
                             (run_s + 40) * 1000))
        f->failure = stop_signal ? "stopped by signal " + std::to_string(stop_signal) : "sipp did not end in time";
    f->feed.status = feed_caller.stop(SIGKILL);
    f->phone.status = phone_caller.stop(SIGKILL);
    for (long before = -1; p->log.lines != before && p->log.lines < f->requested && !stop_signal;) {
        before = p->log.lines;
        wait_unless_stopped([&] { return p->log.lines >= f->requested; }, QUIET_MS);
    }
    f->feed_cpu_ms = cpu_ms(p->rig.feed.pid) - feed_cpu;
    f->phone_cpu_ms = cpu_ms(p->phone.pid) - phone_cpu;
    feed->stop();
}

// What the callers logged, the call log held and the samples say.
void read_figures(const run_peers &p, const feed_sampler &feed, run_figures *f)
{
    f->feed = read_caller(p.rig.dir + "/feed-caller", f->feed.status);
    f->phone = read_caller(p.rig.dir + "/phone-caller", f->phone.status);
    f->reported = static_cast<long>(p.log.first_seen.size());
    f->repeated = p.log.repeated;
    caller_log sent = read_caller_log(p.rig.dir + "/feed-caller.log");
    for (const auto &s : sent.sent) {
        auto seen = p.log.first_seen.find(s.first);
        if (seen != p.log.first_seen.end())
            f->line_ms.push_back(static_cast<double>(seen->second - s.second) / 1000.0);
    }
    if (!feed.samples.empty()) {
        f->rss_start_kb = feed.samples.front().rss_kb;
        f->rss_end_kb = feed.samples.back().rss_kb;
        for (const feed_sample &s : feed.samples) {
            f->rss_max_kb = std::max(f->rss_max_kb, s.rss_kb);
            if (f->rss_10k_kb < 0 && s.calls >= RSS_AFTER)
                f->rss_10k_kb = s.rss_kb;
            if (s.calls >= static_cast<long>(f->steps.size() + 1) * RSS_AFTER)
                f->steps.push_back(s);
        }
    }
    f->feed_dropped = dropped_lines(p.rig.feed_log());
}

}   // namespace

run_figures run_at(long calls, int rate, bool capture)
{
    run_figures f;
    f.wire = capture;
    f.requested = calls;
    f.rate = rate;
    run_peers p;
    f.failure = start_peers(&p, rate);
    f.kamailio_shm_mb = p.rig.kamailio_shm_mb;
    if (f.failure.empty()) {
        wire_watch wire;
        if (capture && !wire.start({p.feed_port, p.phone_port}, &f.wire_missing) && f.wire_missing.empty())
            f.wire_missing = "no capture";
        feed_sampler feed;
        place_calls(&p, &f, &feed);
        wire.stop();
        f.feed_wire_ms = wire.ring_ms(p.feed_port);
        f.phone_wire_ms = wire.ring_ms(p.phone_port);
        f.wire_dropped = wire.dropped;
        f.kamailio_shm_used_kb = kamailio_shm_max_used_kb(p.rig);
        // The monitor reads to the end of its FIFO and exits once its writers are gone.
        p.rig.stop_feed(SIGTERM);
        p.rig.stop_holder();
        p.rig.monitor.wait_exit(WAIT_MS);
        p.log.stop();
        read_figures(p, feed, &f);
    }
    if (stop_signal && f.failure.empty())
        f.failure = "stopped by signal " + std::to_string(stop_signal);
    // The run's directory is kept for a look at what went wrong.
    if (!f.failure.empty() || f.reported != calls || f.feed.rang != calls || f.phone.rang != calls)
        ADD_FAILURE() << "run at " << rate << "/s: " << (f.failure.empty() ? "calls lost or refused" : f.failure);
    return f;
}
