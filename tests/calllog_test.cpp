// calllog_test.cpp - the configuration file and the call log files, seen
// from outside: the real daemon with /etc/ringwatch.conf in place, its log
// directory, its messages and its query replies.

#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using calllog_e2e = daemon_test;

const int LOG_USER_ERR = 11;
const int LOG_USER_WARNING = 12;
const int LOG_USER_INFO = 14;

// The call log line of each accepted call reported on standard output, in
// order: "ringwatch: incoming call: <when> <caller> -> <called>" becomes
// "<when> <caller> <called>\n".
std::vector<std::string> reported_calls(const std::string &out)
{
    static const std::regex report(
        R"(ringwatch: incoming call: (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (\S+) -> (\S+)\n)");
    std::vector<std::string> lines;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it)
        lines.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + "\n");
    return lines;
}

// The names in a directory, sorted; empty if it cannot be read.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string target_file(const std::string &logdir, const std::string &target)
{
    return logdir + "/ringwatch-" + target + ".log";
}

std::string general_file(const std::string &logdir)
{
    return logdir + "/ringwatch.log";
}

// A query reply carries the same three texts as a log line, ended by CR LF.
std::string as_reply(const std::string &log_line)
{
    return log_line.substr(0, log_line.size() - 1) + "\r\n";
}

std::string make_logdir(const daemon_run &d, const std::string &name = "logs")
{
    std::string logdir = d.path(name);
    mkdir(logdir.c_str(), 0755);
    return logdir;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The per-target files are created (or emptied) at every start; the general
// file only grows.
TEST_F(calllog_e2e, restart_empties_target_files_and_keeps_the_general_file)
{
    daemon_run d;
    const std::string logdir = make_logdir(d);
    const std::string config = "log 45 office home\n";
    ASSERT_TRUE(write_file(target_file(logdir, "office"), "left from before\n"));
    ASSERT_TRUE(write_file(general_file(logdir), "old line\n"));

    ASSERT_TRUE(d.start(with(d.fifo_args(), {logdir}), config));
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(names_in(logdir),
              (std::vector<std::string>{"ringwatch-home.log", "ringwatch-office.log", "ringwatch.log"}));
    EXPECT_EQ(read_file(target_file(logdir, "office")), "");
    EXPECT_EQ(read_file(general_file(logdir)), "old line\n");
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:99"})));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    std::vector<std::string> first = reported_calls(d.out());
    ASSERT_EQ(first.size(), 2u) << d.out();
    EXPECT_EQ(read_file(target_file(logdir, "office")), first[0]);
    EXPECT_EQ(read_file(target_file(logdir, "home")), first[0]);
    EXPECT_EQ(read_file(general_file(logdir)), "old line\n" + first[1]);

    ASSERT_TRUE(d.start(with(d.fifo_args(), {logdir}), config));
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(read_file(target_file(logdir, "office")), "");
    EXPECT_EQ(read_file(target_file(logdir, "home")), "");
    EXPECT_EQ(read_file(general_file(logdir)), "old line\n" + first[1]);
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "303:99"})));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    std::vector<std::string> second = reported_calls(d.out());
    ASSERT_EQ(second.size(), 1u) << d.out();
    EXPECT_EQ(read_file(target_file(logdir, "office")), "");
    EXPECT_EQ(read_file(general_file(logdir)), "old line\n" + first[1] + second[0]);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// A start that fails, with its source missing or its port taken, leaves the
// call logs as they were; the configuration's warnings still come first.
TEST_F(calllog_e2e, failed_start_leaves_target_files_alone)
{
    for (bool port_taken : {false, true}) {
        SCOPED_TRACE(port_taken ? "port taken" : "source missing");
        daemon_run d;
        const std::string logdir = make_logdir(d);
        ASSERT_TRUE(write_file(target_file(logdir, "office"), "a call from before\n"));

        int holder = -1;
        if (port_taken) {
            holder = listen_any(d.port);
            ASSERT_GE(holder, 0) << std::strerror(errno);
        }
        const std::string source = port_taken ? d.fifo : d.path("no-such-fifo");
        ASSERT_TRUE(d.start({"-syslog-fifo", source, "-port", std::to_string(d.port), logdir},
                            "log 45 office new\nlog 46\n"));
        if (port_taken) {
            EXPECT_TRUE(d.open_writer());
        }
        EXPECT_EQ(d.wait_exit(), 1);
        if (holder >= 0)
            close(holder);
        EXPECT_EQ(d.err(), "ringwatch: warning: wrong log command: log 46\n" +
                               std::string(port_taken ? "bind: Address already in use\n"
                                                      : "cannot open " + source + "\n"));
        EXPECT_EQ(names_in(logdir), std::vector<std::string>{"ringwatch-office.log"});
        EXPECT_EQ(read_file(target_file(logdir, "office")), "a call from before\n");
    }
}

// Which files a call goes to, and which target records it sets: a rule with
// two targets, two rules for one number (the first wins), one target in two
// rules, and a number without a rule.
TEST_F(calllog_e2e, log_rules_route_calls_to_target_files)
{
    daemon_run d;
    const std::string logdir = make_logdir(d);
    const std::string config =
        "log 45 office 127.0.0.4\n"
        "log 46 127.0.0.5\n"
        "log 46 127.0.0.6 second\n"
        "log 47 127.0.0.4\n";
    ASSERT_TRUE(d.start(with(d.fifo_args(), {logdir}), config));
    ASSERT_TRUE(d.wait_ready());
    const std::vector<std::string> targets = {"ringwatch-127.0.0.4.log", "ringwatch-127.0.0.5.log",
                                              "ringwatch-127.0.0.6.log", "ringwatch-office.log",
                                              "ringwatch-second.log"};
    EXPECT_EQ(names_in(logdir), targets);

    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45", "302:46", "303:47", "304:99"})));
    ASSERT_TRUE(wait_for([&] { return !read_file(general_file(logdir)).empty(); }));
    query_result q4 = query(d.port, "127.0.0.4");
    query_result q5 = query(d.port, "127.0.0.5");
    query_result q6 = query(d.port, "127.0.0.6");
    query_result other = query(d.port, "127.0.0.2");
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    std::vector<std::string> calls = reported_calls(d.out());
    ASSERT_EQ(calls.size(), 4u) << d.out();

    std::vector<std::string> all = targets;
    all.push_back("ringwatch.log");
    EXPECT_EQ(names_in(logdir), all);
    EXPECT_EQ(read_file(target_file(logdir, "office")), calls[0]);
    EXPECT_EQ(read_file(target_file(logdir, "127.0.0.4")), calls[0] + calls[2]);
    EXPECT_EQ(read_file(target_file(logdir, "127.0.0.5")), calls[1]);
    EXPECT_EQ(read_file(target_file(logdir, "127.0.0.6")), "");
    EXPECT_EQ(read_file(target_file(logdir, "second")), "");
    EXPECT_EQ(read_file(general_file(logdir)), calls[3]);

    EXPECT_EQ(q4.data, as_reply(calls[2]));   // updated through both of its rules
    EXPECT_EQ(q5.data, as_reply(calls[1]));
    EXPECT_TRUE(q6.connected && q6.closed);
    EXPECT_EQ(q6.data, "");                   // a target of the unused second rule
    EXPECT_EQ(other.data, as_reply(calls[3]));
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// The table holds 32 targets: the 33rd gets no file at start and no record,
// but its calls still go into its file.
TEST_F(calllog_e2e, a_33rd_target_has_no_entry_but_gets_its_calls)
{
    daemon_run d;
    const std::string logdir = make_logdir(d);
    std::vector<std::string> names;
    std::string config;
    for (int rule = 0; rule < 2; rule++) {
        config += "log " + std::to_string(100 + rule);
        for (int i = 0; i < 16; i++) {
            char name[8];
            std::snprintf(name, sizeof name, "t%02d", rule * 16 + i + 1);
            names.push_back(name);
            config += std::string(" ") + name;
        }
        config += "\n";
    }
    config += "log 102 127.0.0.5 t01\n";

    ASSERT_TRUE(d.start(with(d.fifo_args(), {logdir}), config));
    ASSERT_TRUE(d.wait_ready());
    std::vector<std::string> at_start;
    for (const std::string &n : names)
        at_start.push_back("ringwatch-" + n + ".log");
    EXPECT_EQ(names_in(logdir), at_start);

    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:102", "302:99"})));
    ASSERT_TRUE(wait_for([&] { return !read_file(general_file(logdir)).empty(); }));
    query_result q5 = query(d.port, "127.0.0.5");
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    std::vector<std::string> calls = reported_calls(d.out());
    ASSERT_EQ(calls.size(), 2u) << d.out();

    EXPECT_EQ(read_file(target_file(logdir, "127.0.0.5")), calls[0]);
    EXPECT_EQ(read_file(target_file(logdir, "t01")), calls[0]);
    EXPECT_EQ(read_file(target_file(logdir, "t32")), "");
    EXPECT_EQ(read_file(general_file(logdir)), calls[1]);
    EXPECT_EQ(q5.data, as_reply(calls[1]));   // no entry: the most recent call of all
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// A log directory that is missing, or is no directory, makes every write
// fail silently; calls are still reported and target records still kept.
TEST_F(calllog_e2e, unusable_log_directory_writes_and_says_nothing)
{
    struct setup {
        const char *name;
        bool plain_file;
    };
    for (const setup &s : {setup{"missing", false}, setup{"a_plain_file", true}}) {
        SCOPED_TRACE(s.name);
        daemon_run d;
        const std::string logdir = d.path(s.name);
        if (s.plain_file) {
            ASSERT_TRUE(write_file(logdir, "not a directory\n"));
        }
        ASSERT_TRUE(d.start(with(d.fifo_args(), {logdir}), std::string("log 45 office 127.0.0.4\n")));
        ASSERT_TRUE(d.wait_ready());
        ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
        query_result q4;
        EXPECT_TRUE(wait_for([&] { q4 = query(d.port, "127.0.0.4"); return !q4.data.empty(); }));
        ASSERT_TRUE(d.write(sim_lines({"-syslog", "302:99"})));
        query_result other;
        EXPECT_TRUE(wait_for([&] {
            other = query(d.port, "127.0.0.2");
            return other.data.find(" 0302 99\r\n") != std::string::npos;
        }));
        EXPECT_TRUE(d.running());
        d.close_writer();
        ASSERT_EQ(d.wait_exit(), 1);

        std::vector<std::string> calls = reported_calls(d.out());
        ASSERT_EQ(calls.size(), 2u) << d.out();
        EXPECT_EQ(q4.data, as_reply(calls[0]));
        EXPECT_EQ(other.data, as_reply(calls[1]));
        EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
        if (s.plain_file) {
            EXPECT_EQ(read_file(logdir), "not a directory\n");
        } else {
            EXPECT_FALSE(file_exists(logdir));
        }
    }
}

// A path of 256 characters or more is not written, and is never cut to a
// shorter one: here the cut path of "<a25>.logx" would be the file of <a25>,
// whose path has exactly 255 characters and is written, and the path of
// "<a25>b" has 256, one more than its buffer holds, so that cut it would
// be a file "ringwatch-<a25>b.lo" of its own.
TEST_F(calllog_e2e, over_long_path_is_skipped_not_cut)
{
    daemon_run d;
    const std::size_t dir_len = 215;   // with "/ringwatch-", a 25-character name and ".log": 255
    ASSERT_LT(d.dir.size() + 1, dir_len);
    const std::string logdir = make_logdir(d, std::string(dir_len - d.dir.size() - 1, 'd'));
    ASSERT_EQ(logdir.size(), dir_len);
    const std::string fits(25, 'a');
    const std::string too_long = fits + ".logx";   // 30 characters: a valid name
    const std::string one_over = fits + "b";
    ASSERT_EQ(target_file(logdir, fits).size(), 255u);
    ASSERT_EQ(target_file(logdir, too_long).substr(0, 255), target_file(logdir, fits));
    ASSERT_EQ(target_file(logdir, one_over).size(), 256u);

    ASSERT_TRUE(d.start(with(d.fifo_args(), {logdir}),
                        "log 45 " + fits + "\nlog 46 " + too_long + "\nlog 47 " + one_over + "\n"));
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(names_in(logdir), std::vector<std::string>{"ringwatch-" + fits + ".log"});
    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:46", "302:45", "303:99", "304:47"})));
    d.close_writer();
    ASSERT_EQ(d.wait_exit(), 1);
    std::vector<std::string> calls = reported_calls(d.out());
    ASSERT_EQ(calls.size(), 4u) << d.out();

    EXPECT_EQ(names_in(logdir),
              (std::vector<std::string>{"ringwatch-" + fits + ".log", "ringwatch.log"}));
    EXPECT_EQ(read_file(target_file(logdir, fits)), calls[1]);
    EXPECT_EQ(read_file(general_file(logdir)), calls[2]);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// One configuration line and the warning it gives in both forms.
struct warning_case {
    std::string line;
    std::string console;   // on standard error
    std::string syslog;    // at LOG_WARNING, as sent
};

std::vector<warning_case> warning_cases()
{
    const std::string long_name(32, 'x');
    return {
        {"\tlog 45\n", "ringwatch: warning: wrong log command: \tlog 45\n", "wrong log command: \tlog 45\n"},
        {"log 45 ok # a comment\n", "", ""},
        {"exec\t45\n", "ringwatch: warning: wrong exec command: exec 45\n", "wrong exec command: exec 45\n"},
        {"exec 45 *\n", "ringwatch: warning: missing caller telno: exec 45\n", "missing caller telno: exec 45"},
        {"Log 45 office\n", "ringwatch: warning: unknown command: Log 45 office\n",
         "unknown command: Log 45 office\n"},
        {"log 46 office " + long_name + "\n", "ringwatch: warning: field too long: " + long_name + "\n",
         "field too long: " + long_name},
        {"exec 45 * echo # no line end left\n", "ringwatch: warning: missing newline in line: exec 45\n",
         "missing newline in line: exec 45"},
        {"exec 45 * echo at the end", "ringwatch: warning: missing newline in line: exec 45\n",
         "missing newline in line: exec 45"},
    };
}

// The warnings of the configuration file in console and in syslog mode,
// while the source opens and when it cannot be opened (they come first);
// and no word at all without a configuration file. Rejected lines leave no
// rule: the call to 45 goes to the target of the one good rule only.
TEST_F(calllog_e2e, configuration_warnings_by_mode_and_before_a_failing_source)
{
    std::string config, console;
    std::vector<std::string> syslog_texts;
    for (const warning_case &w : warning_cases()) {
        config += w.line;
        console += w.console;
        if (!w.syslog.empty())
            syslog_texts.push_back(w.syslog);
    }

    for (bool with_config : {true, false}) {
        for (bool syslog_mode : {false, true}) {
            for (bool source_opens : {true, false}) {
                SCOPED_TRACE(std::string(with_config ? "warnings" : "no configuration file") +
                             (syslog_mode ? ", syslog mode" : ", console mode") +
                             (source_opens ? "" : ", source cannot be opened"));
                daemon_run d;
                const std::string logdir = make_logdir(d);
                const std::string source = source_opens ? d.fifo : d.path("no-such-fifo");
                std::vector<std::string> args = {"-syslog-fifo", source, "-port", std::to_string(d.port)};
                if (syslog_mode)
                    args.push_back("-log-to-syslog");
                args.push_back(logdir);
                ASSERT_TRUE(d.start(args, with_config ? std::optional<std::string>(config) : std::nullopt));

                std::string end;   // the message that ends the run
                if (source_opens) {
                    ASSERT_TRUE(d.wait_ready());
                    ASSERT_TRUE(d.write(sim_lines({"-syslog", "301:45"})));
                    d.close_writer();
                    end = "unexpected EOF";
                } else {
                    end = "cannot open " + source;
                }
                ASSERT_EQ(d.wait_exit(), 1);

                std::string expected_err = source_opens ? "ringwatch: " + end + "\n" : end + "\n";
                if (with_config && !syslog_mode)
                    expected_err = console + expected_err;
                EXPECT_EQ(d.err(), expected_err);

                std::vector<std::pair<int, std::string>> expected_log, got_log;
                if (syslog_mode) {
                    if (with_config)
                        for (const std::string &t : syslog_texts)
                            expected_log.push_back({LOG_USER_WARNING, t});
                    if (source_opens)
                        expected_log.push_back({LOG_USER_INFO, ""});   // the call, checked below
                    expected_log.push_back({LOG_USER_ERR, end});
                }
                std::string tag = "ringwatch[" + std::to_string(d.pid) + "]";
                std::string call_text;
                for (const std::string &line : d.syslog_lines()) {
                    std::optional<syslog_message> m = parse_syslog(line);
                    ASSERT_TRUE(m) << line;
                    EXPECT_EQ(m->tag, tag);
                    if (m->priority == LOG_USER_INFO) {
                        call_text = m->text;
                        m->text = "";
                    }
                    got_log.push_back({m->priority, m->text});
                }
                EXPECT_EQ(got_log, expected_log);

                if (!source_opens) {
                    EXPECT_EQ(d.out(), "");
                    EXPECT_EQ(names_in(logdir), std::vector<std::string>{});   // a failed start makes no file
                    continue;
                }
                std::vector<std::string> calls;
                if (syslog_mode) {
                    EXPECT_EQ(d.out(), "");
                    calls = reported_calls("ringwatch: " + call_text + "\n");
                } else {
                    calls = reported_calls(d.out());
                }
                ASSERT_EQ(calls.size(), 1u) << d.out() << call_text;
                if (with_config) {
                    EXPECT_EQ(names_in(logdir), std::vector<std::string>{"ringwatch-ok.log"});
                    EXPECT_EQ(read_file(target_file(logdir, "ok")), calls[0]);
                } else {
                    EXPECT_EQ(names_in(logdir), std::vector<std::string>{"ringwatch.log"});
                    EXPECT_EQ(read_file(general_file(logdir)), calls[0]);
                }
            }
        }
    }
}

}   // namespace
