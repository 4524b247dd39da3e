// Tests of ringwatch-check: the listing of a configuration, the warnings as
// the daemon writes them, the limits of the tables, and one call shown with
// its log files and commands, never run.
#include "command.h"
#include "ringwatch.h"

#include <gtest/gtest.h>

namespace {

std::string check_bin()
{
    return build_dir() + "/ringwatch-check";
}

command_result check(std::vector<std::string> args)
{
    args.insert(args.begin(), check_bin());
    return run_command(args);
}

std::string repeat(const std::string &text, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += text;
    return s;
}

// "YYYY/MM/DD HH:MM:SS"
bool is_timestamp(const std::string &text)
{
    const std::string form = "dddd/dd/dd dd:dd:dd";
    if (text.size() != form.size())
        return false;
    for (std::size_t i = 0; i < form.size(); i++)
        if (form[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != form[i])
            return false;
    return true;
}

class check_tool : public ::testing::Test {
protected:
    temp_dir dir;
    std::string conf;

    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(access(check_bin().c_str(), X_OK), 0) << check_bin() << " is not built";
        conf = dir / "ringwatch.conf";
    }
    void config(const std::string &text) { ASSERT_TRUE(write_text(conf, text)); }
};

TEST_F(check_tool, clean_file_is_listed_as_the_daemon_holds_it)
{
    config("# targets of the front desk\n"
           "log 45 192.168.1.2 office\n"
           "log\t46\toffice\tstore   # the shop\n"
           "log 45 later\n"
           "log 47 192.168.001.3\n"
           "exec 45 * /usr/local/bin/ring %p %m\n"
           "exec 46 0301 echo hi\r\n"
           "exec 46 301 echo never\n");
    command_result r = check({conf});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "configuration file " + conf + "\n"
              "\n"
              "log rules (4 of 16):\n"
              "  1. 45 -> 192.168.1.2 office\n"
              "  2. 46 -> office store\n"
              "  3. 45 -> later\n"
              "     never used: log rule 1 takes the calls to 45\n"
              "  4. 47 -> 192.168.001.3\n"
              "\n"
              "targets (5 of 32), in the order they were registered:\n"
              "  1. 192.168.1.2\n"
              "     a host's address: queries from 192.168.1.2 get this target's most recent call\n"
              "  2. office\n"
              "  3. store\n"
              "  4. later\n"
              "  5. 192.168.001.3\n"
              "     leading zeros: no host's address is ever written so, queries never match it\n"
              "\n"
              "exec rules (3 of 16):\n"
              "  1. 45 * '/usr/local/bin/ring %p %m'\n"
              "  2. 46 0301 'echo hi'\n"
              "  3. 46 301 'echo never'\n"
              "     never matches: caller numbers begin with \"0\"\n"
              "\n"
              "summary: 4 of 16 log rules, 5 of 32 targets, 3 of 16 exec rules, no warning\n");
}

// Each warning as the daemon writes it on the console, in file order, behind
// "FILE:LINE: ": texts that kept their line end bring it, the others get
// one, and so does a text whose line end a comment took. A line longer than
// the reader's buffer is read in pieces (so the tail of a long comment is a
// command): the pieces' warnings carry its number, and the lines after it
// keep theirs.
TEST_F(check_tool, warnings_appear_verbatim_with_their_lines_and_set_exit_status_1)
{
    const std::string long_word(32, 'a');
    const std::string long_line(1100, 'x');
    config("log 45\n"
           "  exec 46\n"
           "\tLOG 1\t2 # capitals\n"
           "exec 45 *\n"
           "log 45 " + long_word + "\n"
           "# " + long_line + "\n" +
           long_line + "\n"
           "exec 45 * echo # no command holds a hash\n"
           "exec\t45\t*\techo ok\n"
           "exec 47 * last line without its end");
    command_result r = check({conf});
    EXPECT_EQ(r.status, 1);
    const std::string at = conf + ":";
    EXPECT_EQ(r.err,
              at + "1: ringwatch: warning: wrong log command: log 45\n" +
              at + "2: ringwatch: warning: wrong exec command:   exec 46\n" +
              at + "3: ringwatch: warning: unknown command: \tLOG 1 2 \n" +
              at + "4: ringwatch: warning: missing caller telno: exec 45\n" +
              at + "5: ringwatch: warning: field too long: " + long_word + "\n" +
              at + "6: ringwatch: warning: unknown command: " + long_line.substr(1021) + "\n" +
              at + "7: ringwatch: warning: unknown command: " + long_line.substr(0, 1023) + "\n" +
              at + "7: ringwatch: warning: unknown command: " + long_line.substr(1023) + "\n" +
              at + "8: ringwatch: warning: missing newline in line: exec 45\n" +
              at + "10: ringwatch: warning: missing newline in line: exec 47\n");
    EXPECT_NE(r.out.find("exec rules (1 of 16):\n  1. 45 * 'echo ok'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log rules (0 of 16):\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10 warnings (on standard error)"), std::string::npos) << r.out;
}

// 16 log rules naming 33 targets, a 17th log rule and a 17th exec rule; and
// a call to the rule whose third target found no room in the table.
TEST_F(check_tool, rules_beyond_the_limits_are_reported)
{
    std::string text = "log 101 a1 b1";
    for (int i = 0; i < 18; i++)
        text += " a1";   // 20 targets on the line, of which a rule keeps 16
    text += "\n";
    for (int i = 2; i <= 16; i++)
        text += "log " + std::to_string(100 + i) + " a" + std::to_string(i) + " b" + std::to_string(i) +
                (i == 16 ? " extra" : "") + "\n";
    text += "log 117 c17\n";
    for (int i = 1; i <= 17; i++)
        text += "exec " + std::to_string(i) + " * true\n";
    config(text);

    command_result r = check({conf, "5", "116"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              conf + ":17: ringwatch: warning: too many log rules, rule dropped: 117\n" +
              conf + ":34: ringwatch: warning: too many exec rules, rule dropped: 17\n");
    for (const char *expected : {
             "log rules (16 of 16, 1 more dropped: see the warnings \"too many log rules, rule dropped\"):\n",
             "  1. 101 -> a1 b1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1\n"
             "     16 targets, the most a rule holds: names behind them on its line are ignored\n",
             "targets (32 of 32), in the order they were registered:\n",
             "  32. b16\n"
             "  not in the table, which holds 32: extra\n"
             "     its calls still reach its file, but it keeps no most recent call\n",
             "exec rules (16 of 16, 1 more dropped: see the warnings \"too many exec rules, rule dropped\"):\n",
             "  LOGDIR/ringwatch-a16.log   (log rule 16)\n"
             "  LOGDIR/ringwatch-b16.log   (log rule 16)\n"
             "  LOGDIR/ringwatch-extra.log   (log rule 16; no room in the target table: no most recent call kept)\n",
             "summary: 16 of 16 log rules, 32 of 32 targets, 16 of 16 exec rules, 2 warnings",
         })
        EXPECT_NE(r.out.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << r.out;
}

TEST_F(check_tool, call_shows_its_files_and_commands_and_runs_nothing)
{
    config("log 45 192.168.1.2 office\n"
           "exec 45 * /usr/local/bin/ring %p %m\n"
           "exec 45 0301 echo %d %t 100%%\n"
           "exec 45 0999 echo another caller\n"
           "exec 46 * echo another number\n"
           "exec 45 * touch " + dir.path + "/ran-%m\n"
           "exec 47 0 echo no caller %p\n");

    // Options may stand anywhere, even between the numbers.
    command_result r = check({conf, "301", "-log-dir", "/var/log/rw", "45"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = "\ncall 0301 -> 45 at ";
    std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string when = r.out.substr(at + head.size(), TIMESTAMP_LEN);
    ASSERT_TRUE(is_timestamp(when)) << when;
    std::string date = when.substr(0, 10);
    std::string hms = when.substr(11);
    std::string tail = r.out.substr(at + head.size() + TIMESTAMP_LEN + 1);
    EXPECT_EQ(tail,
              "log files (only when the monitor runs with a log directory):\n"
              "  /var/log/rw/ringwatch-192.168.1.2.log   (log rule 1)\n"
              "  /var/log/rw/ringwatch-office.log   (log rule 1)\n"
              "commands, in order (none is run here):\n"
              "  exec rule 1: runs '/usr/local/bin/ring 0301 45'\n"
              "  exec rule 2: runs 'echo " + date + " " + hms + " 100%'\n"
              "  exec rule 5: runs 'touch " + dir.path + "/ran-45'\n"
              "\n"
              "summary: 1 of 16 log rules, 2 of 32 targets, 6 of 16 exec rules, no warning\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran-45"));

    // Without a log rule: the general file; without a caller number: "0".
    r = check({conf, "", "47"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\ncall 0 -> 47 at "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  LOGDIR/ringwatch.log   (the general log file: no log rule for 47)\n"
                         "commands, in order (none is run here):\n"
                         "  exec rule 6: runs 'echo no caller 0'\n"),
              std::string::npos)
        << r.out;

    // A path the daemon cannot form is pointed out.
    r = check({"-log-dir", "/" + std::string(240, 'd'), conf, "301", "45"});
    EXPECT_NE(r.out.find("ringwatch-192.168.1.2.log   (longer than 255 characters: the monitor skips this file)\n"),
              std::string::npos)
        << r.out;

    // A caller number of 32 characters with its "0" is no call for the daemon.
    r = check({conf, std::string(31, '1'), "45"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("no call for the monitor"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("commands, in order"), std::string::npos) << r.out;
}

// A number with anything but digits and "+" never reaches a command; the
// rules that do not put it in still run.
TEST_F(check_tool, hostile_numbers_are_shown_refused)
{
    config("exec 45 * /usr/local/bin/ring %p\n"
           "exec 45 * echo %m was called\n"
           "exec 45;id * echo %m\n"
           // 120 characters, which grow past 511 with a caller of 24
           "exec 45 * /usr/local/bin/long " + std::string(40, 'x') + repeat("%p", 30) + "\n");
    // Run in the test's directory, where a command that ran would leave "pw".
    struct hostile_case {
        std::string caller, called;
        std::string expected;
    };
    const hostile_case cases[] = {
        {"$(touch${IFS}pw)", "45",
         "  exec rule 1: not run: \"not a telephone number, command not run: 0$(touch${IFS}pw)\"\n"
         "  exec rule 2: runs 'echo 45 was called'\n"
         "  exec rule 4: not run: \"not a telephone number, command not run: 0$(touch${IFS}pw)\"\n"},
        {"`touch${IFS}pw`", "45",
         "  exec rule 1: not run: \"not a telephone number, command not run: 0`touch${IFS}pw`\"\n"},
        {"301;reboot", "45", "  exec rule 1: not run: \"not a telephone number, command not run: 0301;reboot\"\n"},
        {"301", "45;id", "  exec rule 3: not run: \"not a telephone number, command not run: 45;id\"\n"},
        {"+4930123456789012345678", "45",
         "  exec rule 1: runs '/usr/local/bin/ring 0+4930123456789012345678'\n"
         "  exec rule 2: runs 'echo 45 was called'\n"
         "  exec rule 4: not run: \"command too long, not run: /usr/local/bin/long "},
    };
    for (const hostile_case &c : cases) {
        command_result r = run_command({check_bin(), conf, c.caller, c.called}, {}, dir.path);
        EXPECT_EQ(r.status, 0) << c.caller << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.caller;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << "expected:\n" << c.expected << "in:\n" << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "pw"));
}

TEST_F(check_tool, missing_unreadable_and_default_files)
{
    command_result r = check({dir / "none.conf", "301", "45"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("no configuration file " + dir / "none.conf" + ": the monitor runs without rules\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("LOGDIR/ringwatch.log   (the general log file: no log rule for 45)"), std::string::npos);

    r = check({dir.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ringwatch-check: cannot read " + dir.path + ": Is a directory\n");

    // Without FILE: the configuration path the daemon was built with.
    r = check({});
    if (access(config_path, F_OK) == 0)
        EXPECT_EQ(r.out.rfind(std::string("configuration file ") + config_path + "\n", 0), 0u) << r.out;
    else
        EXPECT_EQ(r.out, std::string("no configuration file ") + config_path + ": the monitor runs without rules\n");
}

TEST_F(check_tool, wrong_command_lines_exit_2)
{
    config("log 45 office\n");
    const std::vector<std::string> wrong[] = {
        {conf, "301"},                 // a call needs both numbers
        {conf, "30,1", "45"},          // a caller as the kernel writes it holds no comma
        {conf, "30 1", "45"},          // nor blanks
        {conf, "301", "4 5"},
        {conf, "301", ""},             // a call has a called number
        {"-log-dir"},                  // an option without its value
        {"-no-such-option", conf},
        {conf, "301", "45", "46"},
    };
    for (const auto &args : wrong) {
        command_result r = check(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: ringwatch-check"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(check_tool, shipped_example_configuration_is_clean)
{
    command_result r = check({source_dir() + "/packaging/ringwatch.conf.example", "301", "45"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("log rules (2 of 16):"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exec rules (2 of 16):"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  exec rule 1: runs '/usr/bin/logger -t ringwatch-call \"call from 0301 to 45 on "),
              std::string::npos)
        << r.out;
}

} // namespace
