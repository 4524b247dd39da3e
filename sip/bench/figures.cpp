// figures.cpp - percentiles, goals and the printed figures.

#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Judges finished benchmark runs against fixed goals and prints them, as a detailed report per run
// and as a Markdown table with one row per run. Both printers only read the figures and share the
// small helpers for percentiles, cost per call and refusals. The helpers return 0 when there is
// nothing to compute, so a goal has to check separately that its data exists. The report's return
// value combines the goals into one result.
constexpr double GOAL_RING_RATIO = 1.1;   // ringwatch-sip's INVITE -> 180 against the phone's
constexpr double GOAL_CPU_RATIO = 1.5;    // its CPU per call against the phone's
constexpr long GOAL_RSS_GROWTH_KB = 64;   // its memory growth after the first 10,000 calls

const char *verdict(bool met)
{
    return met ? "PASS" : "MISS";
}

// A negative time or a count of zero gives 0 rather than a meaningless quotient.
double per_call(long ms, long calls)
{
    return calls > 0 && ms >= 0 ? static_cast<double>(ms) / static_cast<double>(calls) : 0;
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

// Counts come before their answers: entries "486" with 3 and "503" with 1 become "3 x 486, 1 x
// 503".
std::string refusals(const caller_figures &c)
{
    std::string text;
    for (const auto &r : c.refused)
        text += (text.empty() ? "" : ", ") + std::to_string(r.second) + " x " + r.first;
    return text.empty() ? "none" : text;
}

// The caller passes lost in because the two sides count it differently: against the monitor's
// reports for ringwatch-sip, against the calls that rang for the phone.
void print_caller(const char *who, const run_figures &f, const caller_figures &c, long lost)
{
    std::printf("  %-14s requested %ld, placed %ld, rang %ld, lost %ld; answers instead of 180: %s; "
                "no answer in time: %ld; sipp status %d\n",
                who, f.requested, c.placed, c.rang, lost, refusals(c).c_str(), c.timed_out, c.status);
}

void print_times(const char *what, const std::vector<double> &ms)
{
    std::printf("  %-34s p50 %7.2f ms   p99 %7.2f ms   max %8.2f ms   (%zu calls)\n", what,
                percentile(ms, 50), percentile(ms, 99), percentile(ms, 100), ms.size());
}

}   // namespace

// Nearest-rank percentile, so the result is a value that was really measured, never an
// interpolation. For 150 values p99 gives ceil(148.5) = 149, the value at index 148. The vector is
// taken by value because it is sorted here.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    // Rank 0, from p = 0, must not reach the subtraction, which would wrap around in an unsigned
    // type; the upper bound keeps the index inside the vector.
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A failed run is still printed in full with whatever figures it has, but the result is then
// false.
bool print_run(const run_figures &f)
{
    std::printf("\nringwatch-sip: %ld calls at %d/s through kamailio (-m %d), and as many to a plain sipp "
                "phone through the same kamailio at the same time\n",
                f.requested, f.rate, f.kamailio_shm_mb);
    if (!f.failure.empty())
        std::printf("  RUN FAILED: %s\n", f.failure.c_str());
    // Goes negative if more calls were reported than requested; the goal asks for exactly 0, so
    // that is a miss too.
    long lost = f.requested - f.reported;
    print_caller("ringwatch-sip", f, f.feed, lost);
    print_caller("phone", f, f.phone, f.requested - f.phone.rang);
    std::printf("  %-14s reported by the monitor %ld, lost %ld (requested - reported), logged twice %ld"
                "   goal: none lost   %s\n",
                "", f.reported, lost, f.repeated, verdict(lost == 0 && f.repeated == 0));
    if (!f.feed_dropped.empty())
        std::printf("  ringwatch-sip dropped lines:\n%s", f.feed_dropped.c_str());

    print_times("INVITE -> 180, ringwatch-sip", f.feed.ring_ms);
    print_times("INVITE -> 180, phone", f.phone.ring_ms);
    double r50 = ratio(percentile(f.feed.ring_ms, 50), percentile(f.phone.ring_ms, 50));
    double r99 = ratio(percentile(f.feed.ring_ms, 99), percentile(f.phone.ring_ms, 99));
    // Without the check for empty, a run in which nothing rang would have ratios of 0 and pass.
    // Both percentiles must hold: 2.1 ms against 2.0 ms is x 1.05 and passes, 2.3 ms is x 1.15 and
    // misses.
    bool ring_met = !f.feed.ring_ms.empty() && r50 <= GOAL_RING_RATIO && r99 <= GOAL_RING_RATIO;
    std::printf("  %-34s p50 x %.2f   p99 x %.2f   goal: within x %.1f   %s\n", "ringwatch-sip / phone", r50, r99,
                GOAL_RING_RATIO, verdict(ring_met));
    // Three cases: a capture with figures, a capture that was wanted but not possible, with its
    // reason, and none wanted, which prints nothing. These times are for information and do not
    // enter the result.
    if (f.wire && f.wire_missing.empty()) {
        print_times("on lo, INVITE in -> 180 out, feed", f.feed_wire_ms);
        print_times("on lo, INVITE in -> 180 out, phone", f.phone_wire_ms);
        std::printf("  %-34s p50 x %.2f   p99 x %.2f   (their own time, without sipp's and kamailio's)\n",
                    "ringwatch-sip / phone on lo", ratio(percentile(f.feed_wire_ms, 50), percentile(f.phone_wire_ms, 50)),
                    ratio(percentile(f.feed_wire_ms, 99), percentile(f.phone_wire_ms, 99)));
        if (f.wire_dropped)
            std::printf("  (the capture missed %ld packets)\n", f.wire_dropped);
    } else if (f.wire) {
        std::printf("  no capture on lo: %s\n", f.wire_missing.c_str());
    }
    print_times("INVITE -> line in the call log", f.line_ms);

    // Divided by the calls placed, not requested, so calls that were never made do not make the
    // cost look lower.
    double feed_cpu = per_call(f.feed_cpu_ms, f.feed.placed);
    double phone_cpu = per_call(f.phone_cpu_ms, f.phone.placed);
    // A phone cost of 0 means there is nothing to compare with, and its ratio of 0 would otherwise
    // pass.
    bool cpu_met = phone_cpu > 0 && ratio(feed_cpu, phone_cpu) <= GOAL_CPU_RATIO;
    std::printf("  CPU per call                       ringwatch-sip %.3f ms   phone %.3f ms   x %.2f   "
                "goal: within x %.1f   %s\n",
                feed_cpu, phone_cpu, ratio(feed_cpu, phone_cpu), GOAL_CPU_RATIO, verdict(cpu_met));

    // A negative rss_10k_kb means there is no such sample. Growth of exactly 64 kB still passes:
    // 5200 kB after 10,000 calls and 5264 kB at the end.
    bool rss_met = f.rss_10k_kb >= 0 && f.rss_end_kb - f.rss_10k_kb <= GOAL_RSS_GROWTH_KB;
    std::printf("  ringwatch-sip resident memory      start %ld kB   after 10,000 calls %s   end %ld kB   max %ld kB",
                f.rss_start_kb, f.rss_10k_kb >= 0 ? (std::to_string(f.rss_10k_kb) + " kB").c_str() : "-",
                f.rss_end_kb, f.rss_max_kb);
    if (f.rss_10k_kb >= 0 && f.requested > 10000)
        std::printf("   goal: flat after 10,000 (+%ld kB at most)   %s", GOAL_RSS_GROWTH_KB, verdict(rss_met));
    feed_sample before {0, f.rss_start_kb, f.steps.empty() ? 0 : f.steps.front().cpu_ms};
    if (f.steps.size() > 1) {
        std::printf("\n  ringwatch-sip every 10,000 calls   ");
        for (const feed_sample &s : f.steps) {
            std::printf(" %ld: %ld kB", s.calls, s.rss_kb);
            // The first step has no predecessor to subtract, so it shows memory only. Later ones
            // show the cost of their own stretch: from 4000 ms at 10,000 calls to 8200 ms at
            // 20,000 is 0.420 ms/call.
            if (&s != &f.steps.front())
                std::printf(" %.3f ms/call", per_call(s.cpu_ms - before.cpu_ms, s.calls - before.calls));
            std::printf(";");
            before = s;
        }
    }
    std::printf("\n  kamailio shared memory             given %d MB, at most %ld kB used\n", f.kamailio_shm_mb,
                f.kamailio_shm_used_kb);
    // Memory counts only for runs of more than 10,000 calls; a shorter one has no stretch after
    // that mark to judge.
    return f.failure.empty() && lost == 0 && f.repeated == 0 && ring_met && cpu_met
        && (f.requested <= 10000 || rss_met);
}

void print_table(const std::vector<run_figures> &runs)
{
    std::printf("\n| rate/s | requested | reported | lost | refused (feed) | INVITE->180 p50/p99/max ms, feed | "
                "phone | on lo, INVITE in->180 out p50/p99 ms, feed / phone | CPU/call ms feed / phone | "
                "RSS kB start / 10k / end |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const run_figures &f : runs) {
        std::string rss10k = f.rss_10k_kb >= 0 ? std::to_string(f.rss_10k_kb) : "-";
        // Stays "-" when there was no usable capture, so the row keeps its number of columns.
        char wire[80] = "-";
        if (f.wire && f.wire_missing.empty())
            std::snprintf(wire, sizeof wire, "%.3f / %.3f, %.3f / %.3f", percentile(f.feed_wire_ms, 50),
                          percentile(f.feed_wire_ms, 99), percentile(f.phone_wire_ms, 50),
                          percentile(f.phone_wire_ms, 99));
        // The strings built inside the argument list live until printf returns, so their c_str()
        // pointers are valid for the call.
        std::printf("| %d | %ld | %ld | %ld | %s | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %s | %.3f / %.3f "
                    "| %ld / %s / %ld |\n",
                    f.rate, f.requested, f.reported, f.requested - f.reported,
                    (refusals(f.feed) + ", no answer " + std::to_string(f.feed.timed_out)).c_str(),
                    percentile(f.feed.ring_ms, 50), percentile(f.feed.ring_ms, 99), percentile(f.feed.ring_ms, 100),
                    percentile(f.phone.ring_ms, 50), percentile(f.phone.ring_ms, 99),
                    percentile(f.phone.ring_ms, 100), wire, per_call(f.feed_cpu_ms, f.feed.placed),
                    per_call(f.phone_cpu_ms, f.phone.placed), f.rss_start_kb, rss10k.c_str(), f.rss_end_kb);
    }
}
