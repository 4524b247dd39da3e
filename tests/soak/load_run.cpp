// load_run.cpp - the load run: a long mix of lines with concurrent queries.

#include "soak.h"

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <thread>

// The whole input and the expected outcome are worked out before the monitor starts. The input is
// then fed in two parts while client threads keep asking for the last call; each part ends in a
// marker call, whose appearance in a reply proves that everything before it was read. Descriptors
// and memory are measured after each part, with the clients paused. Once the monitor has ended,
// its files, commands.out and standard output are compared with the expected calls.
TEST_F(soak, load_of_mixed_lines_with_concurrent_queries)
{
    // The first thousand lines take every path once, a command too, before
    // the descriptors and the memory are taken.
    load_generator gen(load_seed);
    // 998 mixed lines, one call to 50 and the marker make the thousand. The call to 50 is added by
    // hand because the mix may not draw one.
    gen.add(998);
    gen.add_fresh_call("50");
    call_id first_marker = gen.add_fresh_call();
    std::string first_items = gen.items;
    long first_lines = gen.lines;
    // Only the text is emptied. Lines and calls run on, so the totals and the expected calls cover
    // both parts.
    gen.items.clear();
    // One line is left for the last marker: with load_lines at 5000, 3999 are added here. A
    // load_lines of 1000 or less adds none, and the marker alone is the second part.
    gen.add(std::max(0L, load_lines - first_lines - 1));
    call_id last_marker = gen.add_fresh_call();
    long total_lines = gen.lines;
    long rest_lines = gen.lines - first_lines;

    reply_checker check(gen.calls);
    long accepted = 0, repeats = 0, commands = 0;
    for (const expected_call &c : gen.calls) {
        accepted += !c.repeat;
        repeats += c.repeat;
        commands += !c.repeat && c.id.called == "50";
    }

    daemon_run d;
    std::string logs = load_fs_dir.empty() ? d.path("logs") : load_fs_dir + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string(load_config)));
    ASSERT_TRUE(d.wait_ready());

    std::atomic<bool> stop {false}, pause {false};
    std::atomic<int> idle {0};
    // Sized before the threads start, since each keeps a pointer to its own element and a growing
    // vector would move them.
    std::vector<client_stats> stats(static_cast<std::size_t>(load_clients));
    std::vector<std::thread> clients;
    for (int k = 0; k < load_clients; ++k)
        clients.emplace_back(query_client, d.port, "127.0.0." + std::to_string(k + 2), std::cref(check), &stop,
                             &pause, &idle, &stats[static_cast<std::size_t>(k)]);
    // Holds the clients back until all are idle, as a connection still open would add to the
    // descriptor count. It gives up waiting after 20 s without failing.
    auto quiet = [&] {
        pause = true;
        wait_for([&] { return idle == load_clients; }, 20000);
        sleep_ms(50);
    };

    auto t0 = steady::now();
    feed(d, first_items, first_lines);
    EXPECT_TRUE(wait_for_call(d, first_marker)) << "the first thousand lines were not handled";
    quiet();
    int fds_first = fd_count(d.pid);
    long rss_first = rss_kb(d.pid);
    pause = false;

    auto t1 = steady::now();
    feed(d, gen.items, rest_lines, 20 * 60 * 1000);
    EXPECT_TRUE(wait_for_call(d, last_marker, "127.0.0.4", 120000)) << "the load was not handled";
    double load_seconds = seconds_since(t1);
    quiet();
    int fds_end = fd_count(d.pid);
    long rss_end = rss_kb(d.pid);
    // The statistics are plain data written by the threads, so they are read only after the join.
    // The clients must also be gone before end_run() stops the monitor, or their queries would
    // fail.
    stop = true;
    for (std::thread &t : clients)
        t.join();
    end_run(d);
    double all_seconds = seconds_since(t0);

    EXPECT_GT(fds_first, 0);
    // Both comparisons are exact: a single descriptor or kilobyte gained over the load fails the
    // run.
    EXPECT_EQ(fds_end, fds_first) << "descriptors after the first thousand lines and at the end";
    EXPECT_EQ(rss_end, rss_first) << "resident memory (kB) after the first thousand lines and at the end";

    long answered = 0, with_call = 0;
    for (const client_stats &s : stats) {
        answered += s.answered;
        with_call += s.with_call;
        EXPECT_EQ(s.failures, 0) << join(s.problems);
    }
    fig.queries_answered += answered;
    fig.queries_with_call += with_call;

    // Each file holds its share of the calls, in order, each once.
    std::map<std::string, std::vector<expected_call>> per_file;
    // Runs parallel to per_file: entry k of a file is the call at positions[f][k] in gen.calls.
    // This leads a match in one file back to the call itself.
    std::map<std::string, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < gen.calls.size(); ++i)
        for (const std::string &f : files_for(gen.calls[i].id.called)) {
            per_file[f].push_back(gen.calls[i]);
            positions[f].push_back(i);
        }
    // In how many of its files each call was found; a call to 45 needs 2, one to 48 needs 1.
    std::vector<int> found_in(gen.calls.size(), 0);
    for (const std::string &f : load_files) {
        std::vector<std::string> bad;
        std::vector<log_entry> got = read_log(logs + "/" + f, &bad);
        EXPECT_TRUE(file_exists(logs + "/" + f)) << f;
        EXPECT_TRUE(bad.empty()) << f << ":\n" << join(bad);
        match_result m = match_calls(per_file[f], got);
        EXPECT_EQ(m.lost, 0) << f << ":\n" << join(m.problems);
        EXPECT_EQ(m.extra, 0) << f << ":\n" << join(m.problems);
        fig.calls_doubled += m.extra;
        for (std::size_t k = 0; k < m.found.size(); ++k)
            if (m.found[k])
                ++found_in[positions[f][k]];
        // Equal times are fine, as many calls share a second. Only the first step back in a file
        // is reported.
        for (std::size_t k = 1; k < got.size(); ++k)
            if (parse_when(got[k].when) < parse_when(got[k - 1].when)) {
                ADD_FAILURE() << f << ": time goes back at line " << k + 1;
                break;
            }
    }
    // That the file exists was checked in the loop above; an empty text alone would not show it.
    EXPECT_TRUE(read_file(logs + "/ringwatch-127.0.0.9.log").empty());
    // A call is logged when it is in each of its files; a repeat that was
    // read too late to be one counts as a call.
    long logged = 0, lost = 0, late_repeats = 0;
    for (std::size_t i = 0; i < gen.calls.size(); ++i) {
        int files = static_cast<int>(files_for(gen.calls[i].id.called).size());
        // A repeat found in no file is what should happen and counts neither as logged nor as
        // lost.
        if (gen.calls[i].repeat && found_in[i] == 0)
            continue;
        // Found in at least one file, so it was taken for a new call. From here on it is held to
        // the same rule: a late repeat of a call to 45 in only one of its two files is lost.
        late_repeats += gen.calls[i].repeat;
        if (found_in[i] == files)
            ++logged;
        else
            ++lost;
    }
    if (late_repeats > 0)
        note("load: " + std::to_string(late_repeats) + " repeat(s) read more than 3 s after their call");

    // The commands of the calls to 50, in order.
    std::size_t want_commands = 0;
    {
        std::vector<std::string> want, got;
        // A late repeat of a call to 50 runs the command once more, so it belongs in the list too.
        for (std::size_t i = 0; i < gen.calls.size(); ++i)
            if (gen.calls[i].id.called == "50" && (!gen.calls[i].repeat || found_in[i] > 0))
                want.push_back(gen.calls[i].id.caller + " 50");
        std::istringstream s(read_file(d.path("commands.out")));
        for (std::string l; std::getline(s, l);)
            got.push_back(l);
        EXPECT_EQ(got, want) << "commands.out";
        want_commands = want.size();
    }

    // Standard output: one report per call line, and one command report per
    // call to 50.
    long out_accepted, out_repeats, out_commands;
    expect_only_call_reports(d.out(), &out_accepted, &out_repeats, &out_commands);
    // Late repeats move from one count to the other: with 400 accepted, 40 repeats and 2 of them
    // late, the output must hold 402 and 38.
    EXPECT_EQ(out_accepted, accepted + late_repeats);
    EXPECT_EQ(out_repeats, repeats - late_repeats);
    EXPECT_EQ(out_commands, static_cast<long>(want_commands));

    fig.calls_accepted += accepted + late_repeats;
    fig.calls_logged += logged;
    fig.calls_lost += lost;
    fig.repeats += repeats - late_repeats;

    char text[400];
    // The accepted, repeat and command counts here are those worked out from the input, without
    // the late repeats. The rate leaves out the first thousand lines and their time.
    std::snprintf(text, sizeof text,
                  "load: %ld lines (%ld call lines, %ld accepted, %ld repeats, %ld commands) in %.1f s "
                  "(%.0f lines/s after the first thousand), %ld queries answered (%ld with a call); "
                  "descriptors %d -> %d, VmRSS %ld kB -> %ld kB",
                  total_lines, static_cast<long>(gen.calls.size()), accepted, repeats, commands, all_seconds,
                  static_cast<double>(rest_lines) / load_seconds, answered, with_call, fds_first, fds_end, rss_first,
                  rss_end);
    note(text);
}
