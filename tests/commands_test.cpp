// commands_test.cpp - exec rule matching and command expansion, run
// in-process with last_call set by hand.

#include "ringwatch.h"
#include "unit_syslog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

// Has the daemon's 19-character form: %d takes the first 10 characters and %t the last 8.
const char *const WHEN = "2024/03/05 07:08:09";

// Fills the global last_call, from which expansion takes %p, %d and %t.
void set_last_call(const char *when, const char *caller, const char *called)
{
    copy_text(last_call.when, sizeof last_call.when, when);
    copy_text(last_call.caller, sizeof last_call.caller, caller);
    copy_text(last_call.called, sizeof last_call.called, called);
}

// Clears the global state that matching, expansion and reporting work on. Emptying command_buffer
// matters too: text left from an earlier case could otherwise pass for the result of the next one.
void reset()
{
    std::memset(&last_call, 0, sizeof last_call);
    std::memset(exec_rules, 0, sizeof exec_rules);
    exec_rule_count = 0;
    std::memset(command_buffer, 0, sizeof command_buffer);
    syslog_mode = false;
    captured_syslog().clear();
}

struct expand_case {
    // Also becomes the last part of the test's name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char *name;
    std::string tmpl;
    std::string caller;   // last_call's caller, the value of %p
    std::string called;   // the called number handed over, the value of %m
    int rc;
    std::string command;  // when rc is 0
};

// Lets GoogleTest print a failing case by its name and template instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const expand_case &c)
{
    return os << c.name << ": \"" << c.tmpl << "\"";
}

// The expected command comes before the two numbers here, unlike in the struct, so that most cases
// can leave the numbers at their defaults, 0301 and 45.
expand_case ok(const char *name, std::string tmpl, std::string command, std::string caller = "0301",
               std::string called = "45")
{
    return {name, std::move(tmpl), std::move(caller), std::move(called), 0, std::move(command)};
}

// The command stays empty because the test does not compare it when the expansion is refused.
expand_case unsafe(const char *name, std::string tmpl, std::string caller, std::string called)
{
    return {name, std::move(tmpl), std::move(caller), std::move(called), EXPAND_UNSAFE, ""};
}

std::vector<expand_case> expand_cases()
{
    // The template is read once from left to right, and what was put in is not read again: "%%%"
    // gives one "%" for the first pair and keeps the last as it is, and "%%d" gives "%d", not a
    // date. An unknown or capital letter after "%" leaves both characters alone. In numbers,
    // digits and a "+" pass, as in "0+49301"; a blank, a letter, "#", "-" or a shell character in
    // a number that is used refuses the whole command.
    return {
        ok("plain", "/usr/local/bin/ring", "/usr/local/bin/ring"),
        ok("empty", "", ""),
        ok("percent_percent", "100%% sure", "100% sure"),
        ok("percent_other", "a%xb %P %M %D %T", "a%xb %P %M %D %T"),
        ok("trailing_percent", "ring%", "ring%"),
        ok("lone_percent", "%", "%"),
        ok("three_percents", "%%%", "%%"),
        ok("escapes_not_nested", "%%d %%m", "%d %m"),
        ok("caller_and_called", "%p %m", "0301 45"),
        ok("called_is_the_handed_number", "%m", "4711", "0301", "4711"),
        ok("date_and_time", "%d %t", "2024/03/05 07:08:09"),
        ok("date_only", "[%d]", "[2024/03/05]"),
        ok("time_only", "[%t]", "[07:08:09]"),
        ok("time_then_date", "%t%d", "07:08:092024/03/05"),
        ok("no_caller_number", "ring %p", "ring 0", "0"),
        ok("plus_and_digits", "%p %m", "0+49301 +4945", "0+49301", "+4945"),
        ok("blanks_and_quotes_of_template_kept", "echo '%p' \"%m\" | logger", "echo '0301' \"45\" | logger"),
        // A bad number stops only a template that puts it in.
        ok("bad_called_not_used", "ring %p", "ring 0301", "0301", "$(reboot)"),
        ok("bad_caller_not_used", "ring %m", "ring 45", "0$(reboot)", "45"),
        unsafe("called_command_substitution", "ring %m", "0301", "$(reboot)"),
        unsafe("called_ifs", "ring %m", "0301", ";rm${IFS}-rf${IFS}/"),
        unsafe("called_backquotes", "ring %m", "0301", "`id`"),
        unsafe("called_single_quote", "ring '%m'", "0301", "4'5"),
        unsafe("called_double_quote", "ring \"%m\"", "0301", "4\"5"),
        unsafe("called_blank", "ring %m", "0301", "4 5"),
        unsafe("called_newline", "ring %m", "0301", "4\n5"),
        unsafe("called_star", "ring %m", "0301", "*"),
        unsafe("called_hash", "ring %m", "0301", "45#"),
        unsafe("called_minus", "ring %m", "0301", "-45"),
        unsafe("called_percent", "ring %m", "0301", "4%d"),
        unsafe("called_letter", "ring %m", "0301", "45a"),
        unsafe("caller_command_substitution", "ring %p", "0$(reboot)", "45"),
        unsafe("caller_semicolon", "%m %p", "0;reboot", "45"),
        unsafe("caller_backquotes", "ring %p", "0`id`", "45"),
        unsafe("caller_blank", "ring %p", "03 01", "45"),
        unsafe("caller_star", "ring %p", "0*", "45"),
    };
}

class Expand : public testing::TestWithParam<expand_case> {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

TEST_P(Expand, Template)
{
    const expand_case &c = GetParam();
    // The called number in last_call is deliberately another one, 99. A case that expects 45 for
    // %m thus fails if the expansion takes the number from last_call instead of from its argument.
    set_last_call(WHEN, c.caller.c_str(), "99");
    int rc = expand_command(c.tmpl.c_str(), c.called.c_str());
    // A refused template ends here with its code alone; the buffer is compared only after a
    // success.
    ASSERT_EQ(rc, c.rc) << "command \"" << command_buffer << "\"";
    if (rc == 0) {
        EXPECT_EQ(std::string(command_buffer), c.command);
    }
}

// Each case becomes a test of its own, named after the case.
INSTANTIATE_TEST_SUITE_P(CommandsUnit, Expand, testing::ValuesIn(expand_cases()),
                         [](const testing::TestParamInfo<expand_case> &p) { return std::string(p.param.name); });

class ExpandLengthUnit : public testing::Test {
protected:
    // At 31 digits a single two-character %m grows to 31, so short templates can reach the limit
    // and it is the result's length that is tested.
    const std::string called = std::string(31, '7');

    void SetUp() override
    {
        reset();
        set_last_call(WHEN, "0301", called.c_str());
    }
    void TearDown() override { reset(); }

    static std::string repeat(const std::string &s, int n)
    {
        std::string out;
        for (int i = 0; i < n; i++)
            out += s;
        return out;
    }
};

// 16 numbers of 31 digits and 15 more characters make exactly 511.
TEST_F(ExpandLengthUnit, FullBufferIsKept)
{
    // The template itself has only 47 characters, 32 for the sixteen %m and 15 more. Its result of
    // 16 * 31 + 15 = 511 characters fills 512 bytes together with the terminating zero.
    std::string tmpl = repeat("%m", 16) + std::string(15, 'x');
    ASSERT_EQ(expand_command(tmpl.c_str(), called.c_str()), 0);
    EXPECT_EQ(std::string(command_buffer), repeat(called, 16) + std::string(15, 'x'));
}

TEST_F(ExpandLengthUnit, OverlongResultIsRefusedNotCut)
{
    // The results would be 512, 1953, 512, 515 and 520 characters long. They pass the limit by one
    // plain character, by far, by plain text alone, within a number and within a date.
    for (const std::string &tmpl : {repeat("%m", 16) + std::string(16, 'x'), repeat("%m", 63),
                                    std::string(512, 'x'), std::string(511, 'x') + "%p", repeat("%d", 52)}) {
        EXPECT_EQ(expand_command(tmpl.c_str(), called.c_str()), EXPAND_TOO_LONG) << tmpl;
        // Even after a refusal the buffer must hold a terminating zero, so that reading it as a
        // string stays inside it.
        EXPECT_LT(strnlen(command_buffer, sizeof command_buffer), sizeof command_buffer);
    }
}

// The date-time text is always format_timestamp's: %d and %t take its two
// halves, with every field padded to its width.
TEST(CommandsUnit, DateTimeOfFormatTimestamp)
{
    // The cases cover one-digit fields that need padding, the last second of a year, and midnight,
    // whose zeros must be written out.
    struct {
        int year, month, day, hour, minute, second;
        const char *command;
    } const cases[] = {
        {2024, 1, 2, 3, 4, 5, "[2024/01/02|03:04:05]"},
        {1999, 12, 31, 23, 59, 59, "[1999/12/31|23:59:59]"},
        {2026, 7, 9, 0, 0, 0, "[2026/07/09|00:00:00]"},
    };
    for (const auto &c : cases) {
        reset();
        std::tm local {};
        // struct tm counts years from 1900 and months from 0; -1 below leaves the question of
        // summer time to mktime().
        local.tm_year = c.year - 1900;
        local.tm_mon = c.month - 1;
        local.tm_mday = c.day;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        local.tm_isdst = -1;
        // The fields go through mktime() to a single time value, and format_timestamp() has to
        // bring the same local date and time back out of it.
        set_last_call(format_timestamp(std::mktime(&local)), "0301", "45");
        EXPECT_EQ(expand_command("[%d|%t]", "45"), 0);
        EXPECT_STREQ(command_buffer, c.command);
    }
    // This test has no fixture to clean up after it, so it clears the globals for the tests that
    // follow.
    reset();
}

// A rule has the called number first, as in the configuration, while a call has the caller first.
// Swapping the two by mistake still compiles, as all four are strings.
struct match_case {
    const char *rule_called;
    const char *rule_caller;
    const char *caller;
    const char *called;
    bool matches;
};

std::ostream &operator<<(std::ostream &os, const match_case &c)
{
    return os << "rule " << c.rule_called << " " << c.rule_caller << ", call " << c.caller << " -> " << c.called;
}

class Match : public testing::TestWithParam<match_case> {};

TEST_P(Match, Rule)
{
    const match_case &c = GetParam();
    // The rule is local and the call is passed as arguments, so this test needs no reset() of the
    // globals.
    exec_rule rule {};
    copy_text(rule.called, sizeof rule.called, c.rule_called);
    copy_text(rule.caller, sizeof rule.caller, c.rule_caller);
    EXPECT_EQ(exec_rule_matches(&rule, c.caller, c.called), c.matches);
}

// Numbers match only as a whole: 45 matches neither 450 nor 4, and 301 does not match 0301. A "*"
// stands for any caller only when it is the entire caller field, so "0*" and "**" are compared
// literally, and as a called number it has no special meaning. A call without a caller number has
// the caller "0", which a rule can name.
INSTANTIATE_TEST_SUITE_P(CommandsUnit, Match,
                         testing::Values(match_case{"45", "*", "0301", "45", true},
                                         match_case{"45", "*", "0", "45", true},
                                         match_case{"45", "*", "0301", "450", false},
                                         match_case{"45", "*", "0301", "4", false},
                                         match_case{"45", "0301", "0301", "45", true},
                                         match_case{"45", "0301", "0302", "45", false},
                                         match_case{"45", "0301", "03011", "45", false},
                                         match_case{"45", "0301", "030", "45", false},
                                         match_case{"45", "301", "0301", "45", false},
                                         match_case{"45", "0", "0", "45", true},
                                         match_case{"45", "0", "0301", "45", false},
                                         match_case{"45", "0*", "0301", "45", false},
                                         match_case{"45", "**", "0301", "45", false},
                                         match_case{"*", "*", "0301", "45", false}));

// Rules whose expansion fails are skipped with a warning naming what
// stopped them; the rules behind them still run.
class RunRulesUnit : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Puts the rule in the next slot, so rules are tried in the order they were added. reset() has
    // set the count to 0, which makes the first one land in slot 0.
    static void add_rule(const char *called, const char *caller, const char *command)
    {
        exec_rule *r = &exec_rules[exec_rule_count++];
        copy_text(r->called, sizeof r->called, called);
        copy_text(r->caller, sizeof r->caller, caller);
        copy_text(r->command, sizeof r->command, command);
    }

    // As the daemon does it: last_call first, then the rules.
    static void call(const char *caller, const char *called, std::string *out, std::string *err)
    {
        // Has to come first: the rules are matched against the arguments, but %p, %d and %t are
        // read from last_call.
        set_last_call(WHEN, caller, called);
        // The capture works on the file descriptors, so it would also take in what a started
        // command prints.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_command_rules(caller, called);
        *err = testing::internal::GetCapturedStderr();
        *out = testing::internal::GetCapturedStdout();
    }
};

// A refused command leaves only the warning: standard output must stay empty, without an
// "executing" line.
TEST_F(RunRulesUnit, WarningNamesTheBadCaller)
{
    add_rule("45", "*", "ring %p");
    std::string out, err;
    call("0`id`", "45", &out, &err);
    EXPECT_EQ(err, "ringwatch: warning: not a telephone number, command not run: 0`id`\n");
    EXPECT_EQ(out, "");
}

TEST_F(RunRulesUnit, WarningNamesTheBadCalledNumber)
{
    // The rule names "4;5" literally and so matches the call; the number is refused only when %m
    // is to put it into the command.
    add_rule("4;5", "*", "ring %m");
    std::string out, err;
    call("0301", "4;5", &out, &err);
    EXPECT_EQ(err, "ringwatch: warning: not a telephone number, command not run: 4;5\n");
}

// Only the called number goes into this command, so it is the one to name,
// however the caller looks.
TEST_F(RunRulesUnit, WarningNamesTheNumberTheTemplateUses)
{
    add_rule("4;5", "*", "ring %m");
    std::string out, err;
    call("0$(x)", "4;5", &out, &err);
    EXPECT_EQ(err, "ringwatch: warning: not a telephone number, command not run: 4;5\n");
}

TEST_F(RunRulesUnit, OtherRulesStillRun)
{
    add_rule("4;5", "*", "ring %m");
    // ":" is the shell's command that does nothing, and it takes no number, so the bad one cannot
    // stop it.
    add_rule("4;5", "*", ":");
    std::string out, err;
    call("0301", "4;5", &out, &err);
    EXPECT_EQ(out, "ringwatch: executing ':'\n");
    EXPECT_EQ(err, "ringwatch: warning: not a telephone number, command not run: 4;5\n");
}

// In syslog mode both refusals go to the system log as warnings, without the "ringwatch: warning:"
// in front, and nothing appears on the two outputs.
TEST_F(RunRulesUnit, TooLongAndUnsafeInSyslogMode)
{
    std::string tmpl;
    for (int i = 0; i < 63; i++)
        tmpl += "%m";
    // 63 times 31 digits would make 1953 characters, so this rule is refused for its length; its
    // warning quotes the template as written, with the %m still in it.
    add_rule("1234567890123456789012345678901", "*", tmpl.c_str());
    add_rule("1234567890123456789012345678901", "*", "ring %p");
    syslog_mode = true;
    std::string out, err;
    // The caller "0a" holds a letter, which stops the second rule. The first does not use the
    // caller, so only its length counts.
    call("0a", "1234567890123456789012345678901", &out, &err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    std::vector<syslog_entry> expected = {
        {LOG_WARNING, "command too long, not run: " + tmpl},
        {LOG_WARNING, "not a telephone number, command not run: 0a"},
    };
    // Compares number, order, priority and text of the messages at once; the order is that of the
    // rules.
    EXPECT_EQ(captured_syslog(), expected);
}

} // namespace
