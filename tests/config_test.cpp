// config_test.cpp - the configuration reader and the target table, run
// in-process: file contents against the rules built and the warnings given,
// on the console and on the system log.

// The syslog stand-in below must be a plain definition, not a fortified inline.
#undef _FORTIFY_SOURCE

#include "ringwatch.h"
#include "unit_syslog.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

// syslog(3) for the whole test executable: the daemon's calls resolve to
// these definitions before the C library's. They record and forward nothing,
// so no test ever writes to the machine's system log.
std::vector<syslog_entry> &captured_syslog()
{
    // The list is built on the first call, so it exists however early something logs. There is one
    // list for the whole executable, which means entries stay until reset_tables() clears them.
    static std::vector<syslog_entry> entries;
    return entries;
}

// This is the one place that records; syslog() and both _chk forms end up here. The 0 in the
// format attribute says that the arguments come as a va_list, so the compiler checks only the
// format string.
extern "C" __attribute__((format(printf, 2, 0))) void vsyslog(int priority, const char *fmt, va_list ap)
{
    // vsnprintf cuts a longer message at 4095 characters and still terminates it. The longest
    // warnings expected in the tests here quote a piece of a configuration line and stay far below
    // that.
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // The priority is kept exactly as passed, so a test can compare it with a plain LOG_WARNING.
    captured_syslog().push_back({priority, text});
}

extern "C" __attribute__((format(printf, 2, 3))) void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

// With fortification on, glibc's header turns vsyslog() into a call of this function, with a flag
// as the extra second argument. Code built that way would go past the plain definition above, so
// this entry drops the flag and passes the rest on.
extern "C" __attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int, const char *fmt,
                                                                    va_list ap)
{
    vsyslog(priority, fmt, ap);
}

// The variadic counterpart, for fortified syslog() calls. The extra flag moves the format to the
// third place and the checked arguments to the fourth, hence the 3 and 4 in the attribute.
extern "C" __attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

// Opening and closing the log leaves no trace in the captured entries, so an identity or facility
// given to openlog() can't be checked through them.
extern "C" void openlog(const char *, int, int) {}
extern "C" void closelog() {}

namespace {

// Brings the daemon's global state back to empty. Clearing the counts alone would not do:
// dump_log_rules() walks every target slot of a rule, so names left by an earlier test could show
// up in a later one. A new global that the reader changes or depends on belongs here too.
void reset_tables()
{
    std::memset(log_rules, 0, sizeof log_rules);
    std::memset(exec_rules, 0, sizeof exec_rules);
    std::memset(target_table, 0, sizeof target_table);
    log_rule_count = 0;
    exec_rule_count = 0;
    target_count = 0;
    log_dir = nullptr;
    // Console mode is the starting state; a test that wants the system log sets the flag after
    // this call.
    syslog_mode = false;
    captured_syslog().clear();
}

// "45: a b": the called number and the targets; an empty slot before a
// name shows as "<empty>".
std::vector<std::string> dump_log_rules()
{
    std::vector<std::string> out;
    for (int i = 0; i < log_rule_count; i++) {
        std::string s = std::string(log_rules[i].called) + ":";
        // Empty slots are held back here until a name follows. Slots "a", "", "b" give "45: a
        // <empty> b", while the unused slots behind the last name leave no mark. A gap in the
        // middle therefore fails a comparison, and a short list does not.
        std::string pending;
        for (const auto &t : log_rules[i].targets) {
            if (!t[0]) {
                pending += " <empty>";
                continue;
            }
            // The held-back marks go in before the name and are then cleared, so each gap is shown
            // once, at its own place.
            s += pending + " " + t;
            pending.clear();
        }
        out.push_back(s);
    }
    return out;
}

// "[45][*][command]", brackets so that blanks at the ends show.
std::vector<std::string> dump_exec_rules()
{
    std::vector<std::string> out;
    // Only the first exec_rule_count entries are read, so a rule that was partly filled in but not
    // counted does not appear.
    for (int i = 0; i < exec_rule_count; i++)
        out.push_back(std::string("[") + exec_rules[i].called + "][" + exec_rules[i].caller + "][" +
                      exec_rules[i].command + "]");
    return out;
}

// Lists the names in table order, which is the order of registration; the index of a name here is
// what find_target() should return for it.
std::vector<std::string> dump_targets()
{
    std::vector<std::string> out;
    for (int i = 0; i < target_count; i++)
        out.push_back(target_table[i].name);
    return out;
}

// Joins numbered words with single blanks and none at the ends: words("t", 1, 3) is "t1 t2 t3".
// Both bounds are included, and a start above the end gives an empty string.
std::string words(const char *stem, int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += (s.empty() ? "" : " ") + std::string(stem) + std::to_string(i);
    return s;
}

// The same numbered names as words(), one per element. A case can thus write its file text with
// words() and state the expected target table with this one.
std::vector<std::string> word_list(const char *stem, int from, int to)
{
    std::vector<std::string> v;
    for (int i = from; i <= to; i++)
        v.push_back(stem + std::to_string(i));
    return v;
}

// One configuration file with everything it should lead to. Each case is run once per output mode,
// so the rules and targets must be the same in both and only the place and form of the warnings
// differ.
struct config_case {
    const char *name;
    std::string file;
    std::vector<std::string> log;       // dump_log_rules()
    std::vector<std::string> exec;      // dump_exec_rules()
    std::vector<std::string> targets;   // target_table in order
    // This text is compared as a whole, line ends included. It is not just the syslog texts with a
    // prefix: "missing newline in line: exec 45" has a line end on the console and none in the
    // log, while an unknown command quotes its line with the line end in both.
    std::string console;                // all of standard error in console mode
    std::vector<std::string> syslog;    // LOG_WARNING texts in syslog mode
};

// googletest prints the parameter of a failing case through this operator. The name is enough, as
// some files here are over a thousand bytes long.
std::ostream &operator<<(std::ostream &os, const config_case &c)
{
    return os << c.name;
}

// Adds the prefix of a console warning but no line end. The caller supplies it, because one of the
// cases expects a warning without any.
std::string warn(const std::string &text)
{
    return "ringwatch: warning: " + text;
}

std::vector<config_case> config_cases()
{
    // Numbers and names are tested on both sides of their limit: 31 characters are accepted and 32
    // make the reader drop the line.
    const std::string d31(31, '1'), d32(32, '2'), n31(31, 'n'), n32(32, 'm');
    // c31 is a caller number of the greatest length. A command may have 127 characters, so x127 is
    // stored and x128 is refused.
    const std::string c31(31, '0'), x127(127, 'x'), x128(128, 'y');
    // What is left of the overlong exec line: "exec 45 * " takes 10 of the first 1023 bytes, so
    // 1013 of the 1100 x's go with it and 87 remain to be read as a line of their own.
    const std::string x87(87, 'x');
    // The line length cases are counted to the byte: "log 45 a" is 8 bytes, so 1014 blanks and the
    // line end make 1023, which is still one piece. With 1015 blanks the piece is full before any
    // line end, and the next words start a new line. A refused line leaves nothing behind: in
    // log_field_too_long the good target "a" in front of the overlong one is not registered
    // either.
    return {
        {"comments_and_blank_lines",
         "# comment\n\n   \t# indented comment\n\t\n\r\n  \t\r\n   \n# last",
         {}, {}, {}, "", {}},
        {"log_rule_with_two_targets",
         "log 45 192.168.1.2 office\n",
         {"45: 192.168.1.2 office"}, {}, {"192.168.1.2", "office"}, "", {}},
        {"targets_registered_once_in_order",
         "log 45 b a\nlog 46 a c\nlog 47 b\n",
         {"45: b a", "46: a c", "47: b"}, {}, {"b", "a", "c"}, "", {}},
        {"twenty_targets_first_sixteen_taken",
         "log 45 " + words("t", 1, 20) + "\n",
         {"45: " + words("t", 1, 16)}, {}, word_list("t", 1, 16), "", {}},
        {"words_behind_the_seventeenth_ignored",
         "log 45 " + words("t", 1, 16) + " " + std::string(40, 'z') + "\n",
         {"45: " + words("t", 1, 16)}, {}, word_list("t", 1, 16), "", {}},
        {"tabs_read_like_blanks",
         "\tlog\t45\t\toffice\n\t exec\t45\t*\t/bin/ring\t%p\t%m\n",
         {"45: office"}, {"[45][*][/bin/ring %p %m]"}, {"office"}, "", {}},
        {"exec_rules",
         "exec 45 * /usr/local/bin/ring %p\nexec  46   0301   cmd  x \nexec 47 0 \n",
         {}, {"[45][*][/usr/local/bin/ring %p]", "[46][0301][cmd  x ]", "[47][0][]"}, {}, "", {}},
        {"crlf_line_ends",
         "# note\r\n\r\nlog 45 a b\r\nexec 45 0301 cmd arg\r\nexec 46 * a\rb\n",
         {"45: a b"}, {"[45][0301][cmd arg]", "[46][*][a]"}, {"a", "b"}, "", {}},
        {"final_exec_line_without_line_end",
         "exec 45 * cmd",
         {}, {}, {}, warn("missing newline in line: exec 45\n"), {"missing newline in line: exec 45"}},
        {"final_log_line_without_line_end",
         "log 45 a",
         {"45: a"}, {}, {"a"}, "", {}},
        {"unknown_commands",
         "Log 45 a\nEXEC 45 * x\nlog\nexec\nlogger 45 a\nexec45 * x\n\t Log\t45\n",
         {}, {}, {},
         warn("unknown command: Log 45 a\n") + warn("unknown command: EXEC 45 * x\n") +
             warn("unknown command: log\n") + warn("unknown command: exec\n") +
             warn("unknown command: logger 45 a\n") + warn("unknown command: exec45 * x\n") +
             warn("unknown command: \t Log 45\n"),
         {"unknown command: Log 45 a\n", "unknown command: EXEC 45 * x\n", "unknown command: log\n",
          "unknown command: exec\n", "unknown command: logger 45 a\n", "unknown command: exec45 * x\n",
          "unknown command: \t Log 45\n"}},
        {"log_with_one_word",
         "log 45\n\t log\t45 \r\nlog \n",
         {}, {}, {},
         warn("wrong log command: log 45\n") + warn("wrong log command: \t log 45 \r\n") +
             warn("wrong log command: log \n"),
         {"wrong log command: log 45\n", "wrong log command: \t log 45 \r\n", "wrong log command: log \n"}},
        // The comment takes the line end with it, and the warning adds none.
        {"log_with_one_word_and_comment",
         "log 45 # office\n",
         {}, {}, {}, warn("wrong log command: log 45 "), {"wrong log command: log 45 "}},
        {"exec_faults",
         "exec 45\nexec 45 *\nexec 45 * cmd # note\nexec 45  \nexec \n\texec\t46\n\texec 46\t*\n",
         {}, {}, {},
         warn("wrong exec command: exec 45\n") + warn("missing caller telno: exec 45\n") +
             warn("missing newline in line: exec 45\n") + warn("missing caller telno: exec 45\n") +
             warn("wrong exec command: exec \n") + warn("wrong exec command: \texec 46\n") +
             warn("missing caller telno: \texec 46\n"),
         {"wrong exec command: exec 45\n", "missing caller telno: exec 45", "missing newline in line: exec 45",
          "missing caller telno: exec 45", "wrong exec command: exec \n", "wrong exec command: \texec 46\n",
          "missing caller telno: \texec 46"}},
        {"hash_cuts_log_line",
         "log 45 a#b c\n",
         {"45: a"}, {}, {"a"}, "", {}},
        {"seventeenth_log_rule_dropped",
         [] {
             // Two rules more than the table holds. Rules 17 and 18 must each give a warning, and
             // their targets t17 and t18 must stay out of the target table, which the expected
             // list ending at t16 checks.
             std::string s;
             for (int i = 1; i <= 18; i++)
                 s += "log " + std::to_string(i) + " t" + std::to_string(i) + "\n";
             return s;
         }(),
         [] {
             std::vector<std::string> v;
             for (int i = 1; i <= 16; i++)
                 v.push_back(std::to_string(i) + ": t" + std::to_string(i));
             return v;
         }(),
         {}, word_list("t", 1, 16),
         warn("too many log rules, rule dropped: 17\n") + warn("too many log rules, rule dropped: 18\n"),
         {"too many log rules, rule dropped: 17", "too many log rules, rule dropped: 18"}},
        {"seventeenth_exec_rule_dropped",
         [] {
             // One rule too many is enough here; the command differs per rule, so a later rule
             // overwriting an earlier one would be seen.
             std::string s;
             for (int i = 1; i <= 17; i++)
                 s += "exec " + std::to_string(i) + " * c" + std::to_string(i) + "\n";
             return s;
         }(),
         {},
         [] {
             std::vector<std::string> v;
             for (int i = 1; i <= 16; i++)
                 v.push_back("[" + std::to_string(i) + "][*][c" + std::to_string(i) + "]");
             return v;
         }(),
         {}, warn("too many exec rules, rule dropped: 17\n"), {"too many exec rules, rule dropped: 17"}},
        {"line_of_1023_bytes_is_one_line",
         "log 45 a" + std::string(1014, ' ') + "\nlog 46 b\n",
         {"45: a", "46: b"}, {}, {"a", "b"}, "", {}},
        // The first 1023 bytes end in blanks; the rest is a line of its own.
        {"longer_log_line_read_in_pieces",
         "log 45 a" + std::string(1015, ' ') + "log 46 b\n",
         {"45: a", "46: b"}, {}, {"a", "b"}, "", {}},
        {"longer_exec_line_read_in_pieces",
         "exec 45 * " + std::string(1100, 'x') + "\n",
         {}, {}, {},
         warn("missing newline in line: exec 45\n") + warn("unknown command: " + x87 + "\n"),
         {"missing newline in line: exec 45", "unknown command: " + x87 + "\n"}},
        {"fields_at_their_limits",
         "log " + d31 + " " + n31 + "\nexec " + d31 + " " + c31 + " " + x127 + "\r\n",
         {d31 + ": " + n31}, {"[" + d31 + "][" + c31 + "][" + x127 + "]"}, {n31}, "", {}},
        {"log_field_too_long",
         "log 45 a " + n32 + "\nlog " + d32 + " b\n",
         {}, {}, {},
         warn("field too long: " + n32 + "\n") + warn("field too long: " + d32 + "\n"),
         {"field too long: " + n32, "field too long: " + d32}},
        {"exec_field_too_long",
         "exec " + d32 + " * cmd\nexec 45 " + d32 + " cmd\nexec 45 * " + x128 + "\n",
         {}, {}, {},
         warn("field too long: " + d32 + "\n") + warn("field too long: " + d32 + "\n") +
             warn("field too long: " + x128 + "\n"),
         {"field too long: " + d32, "field too long: " + d32, "field too long: " + x128}},
    };
}

// Feeds a case to the reader and compares the tables. The reset after a test matters as much as
// the one before: SyslogMode leaves syslog_mode set, and other tests in the same executable would
// inherit it.
class ConfigFile : public testing::TestWithParam<config_case> {
protected:
    void SetUp() override { reset_tables(); }
    void TearDown() override { reset_tables(); }

    // Reads text as the whole configuration file; returns standard error.
    static std::string read(const std::string &text)
    {
        // fmemopen() wants a writable buffer and does not copy it, so this string has to live
        // until fclose(). The size leaves out the terminating zero, so a file without a final line
        // end really stops at its last character.
        std::string copy = text;
        std::FILE *f = fmemopen(copy.data(), copy.size(), "r");
        // An ASSERT_ macro can't be used in a function that returns a value, hence the check
        // followed by a plain return.
        EXPECT_NE(f, nullptr);
        if (!f)
            return "";
        // Capturing surrounds only the read, and it has to be ended before another one starts, as
        // googletest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        read_config_from(f);
        std::string err = testing::internal::GetCapturedStderr();
        std::fclose(f);
        return err;
    }

    static void expect_tables(const config_case &c)
    {
        EXPECT_EQ(dump_log_rules(), c.log);
        EXPECT_EQ(dump_exec_rules(), c.exec);
        EXPECT_EQ(dump_targets(), c.targets);
    }
};

TEST_P(ConfigFile, ConsoleMode)
{
    const config_case &c = GetParam();
    EXPECT_EQ(read(c.file), c.console);
    // A warning goes to one place only: what appears on the console must not reach the system log
    // as well.
    EXPECT_TRUE(captured_syslog().empty());
    expect_tables(c);
}

TEST_P(ConfigFile, SyslogMode)
{
    const config_case &c = GetParam();
    // This has to come after the reset in SetUp() and before the read, since the reset turns the
    // mode off.
    syslog_mode = true;
    EXPECT_EQ(read(c.file), "");
    // Comparing whole lists also checks the order and number of the entries, and that nothing was
    // logged with another priority.
    std::vector<syslog_entry> expected;
    for (const std::string &t : c.syslog)
        expected.push_back({LOG_WARNING, t});
    EXPECT_EQ(captured_syslog(), expected);
    expect_tables(c);
}

// The case name becomes part of the test name, so it must be unique in the list and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ConfigUnit, ConfigFile, testing::ValuesIn(config_cases()),
                         [](const testing::TestParamInfo<config_case> &p) { return std::string(p.param.name); });

TEST(ConfigUnit, MissingFileIsNoError)
{
    // A plain TEST has no fixture to do this, and rules left over from elsewhere would break the
    // zero counts below.
    reset_tables();
    testing::internal::CaptureStderr();
    read_config_file("/nonexistent/ringwatch.conf");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log_rule_count, 0);
    EXPECT_EQ(exec_rule_count, 0);
    EXPECT_EQ(target_count, 0);
}

class TargetTableUnit : public testing::Test {
protected:
    void SetUp() override { reset_tables(); }
    void TearDown() override { reset_tables(); }
};

TEST_F(TargetTableUnit, FindIsExact)
{
    register_target("office");
    register_target("192.168.1.2");
    EXPECT_EQ(find_target("office"), 0);
    EXPECT_EQ(find_target("192.168.1.2"), 1);
    // Near misses: other case, one character less or more, a blank at the end. The empty name
    // matters because unused entries hold empty names after the reset, so a search running past
    // target_count would find one.
    for (const char *other : {"Office", "offic", "office ", "officex", "192.168.1.20", "192.168.1", ""})
        EXPECT_EQ(find_target(other), -1) << "\"" << other << "\"";
}

TEST_F(TargetTableUnit, DuplicatesAndThe33rdNameAreIgnored)
{
    // The table takes 32 names, so t33 is lost. The repeats that follow are the first and the last
    // stored name, which shows that a duplicate changes nothing even when the table is full.
    for (int i = 1; i <= 33; i++)
        register_target(("t" + std::to_string(i)).c_str());
    register_target("t1");
    register_target("t32");
    EXPECT_EQ(dump_targets(), word_list("t", 1, 32));
    EXPECT_EQ(find_target("t33"), -1);
}

TEST_F(TargetTableUnit, LogRuleWithA33rdTarget)
{
    // The first two rules fill the table with 16 names each, so t33 finds no room and t1 is
    // already there.
    std::string file = "log 1 " + words("t", 1, 16) + "\nlog 2 " + words("t", 17, 32) + "\nlog 3 t33 t1\n";
    std::FILE *f = fmemopen(file.data(), file.size(), "r");
    ASSERT_NE(f, nullptr);
    read_config_from(f);
    std::fclose(f);
    EXPECT_EQ(log_rule_count, 3);
    // The rule keeps its target although the table could not take it; a name in a log rule is
    // therefore no proof that find_target() knows it.
    EXPECT_STREQ(log_rules[2].targets[0], "t33");
    EXPECT_EQ(dump_targets(), word_list("t", 1, 32));
}

TEST_F(TargetTableUnit, UpdateStoresTheCallInTheNamedEntryOnly)
{
    register_target("a");
    register_target("b");
    EXPECT_STREQ(target_table[0].last.called, "");
    update_target_call("b", "2024/03/05 07:08:09", "0301", "45");
    // "c" was never registered. The update must neither add it nor touch another entry, which the
    // unchanged "a" and the count of 2 confirm.
    update_target_call("c", "2024/03/05 07:08:10", "0302", "46");
    EXPECT_STREQ(target_table[0].last.called, "");
    EXPECT_STREQ(target_table[1].last.when, "2024/03/05 07:08:09");
    EXPECT_STREQ(target_table[1].last.caller, "0301");
    EXPECT_STREQ(target_table[1].last.called, "45");
    EXPECT_EQ(target_count, 2);
}

} // namespace
