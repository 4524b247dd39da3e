// settings_test.cpp - the settings file: its lines, and the checks on the
// settings and password files.
#include "settings.h"

#include "command.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// One settings file of a single line, passed to the parser as it stands without a newline at its
// end. An expected error is compared whole, so a changed wording fails here too.
struct line_case {
    const char *text;
    // A fault in one line is reported as "t.conf:1:". One that shows only against the other
    // settings, such as ca-file without tls yes, is reported as "t.conf:" with no line number.
    const char *error;   // nullptr: accepted
};

// Each line alone in a file; an error names the file and the line.
const line_case line_cases[] = {
    {"broker 192.0.2.7", nullptr},
    {"broker mqtt.home.example", nullptr},
    {"broker 2001:db8::1", nullptr},
    {"broker a/b", "t.conf:1: broker is a host name or an address: a/b"},
    {"port 1", nullptr},
    {"port 65535", nullptr},
    {"port 0", "t.conf:1: port is 1 to 65535: 0"},
    {"port 65536", "t.conf:1: port is 1 to 65535: 65536"},
    {"port 18x3", "t.conf:1: port is 1 to 65535: 18x3"},
    {"topic home/phone", nullptr},
    {"topic home/+", "t.conf:1: topic is a prefix without +, #, blanks or empty levels: home/+"},
    {"topic home#x", nullptr},   // "#" starts a comment, also in a value
    {"topic home//x", "t.conf:1: topic is a prefix without +, #, blanks or empty levels: home//x"},
    {"topic /home", "t.conf:1: topic is a prefix without +, #, blanks or empty levels: /home"},
    {"discovery-prefix ha", nullptr},
    {"discovery-prefix ha/", "t.conf:1: discovery-prefix is a prefix without +, #, blanks or empty levels: ha/"},
    {"tls yes", nullptr},
    {"tls on", "t.conf:1: tls is yes or no, not on"},
    {"tls-verify-name no", nullptr},
    {"discovery maybe", "t.conf:1: discovery is yes or no, not maybe"},
    {"queue 1", nullptr},
    {"queue 10000", nullptr},
    {"queue 10001", "t.conf:1: queue is 1 to 10000 calls: 10001"},
    {"keepalive 4", "t.conf:1: keepalive is 5 to 3600 seconds: 4"},
    {"keepalive 3600", nullptr},
    {"password-file relative", "t.conf:1: password-file must be an absolute path: relative"},
    {"ca-file /etc/ca.pem", "t.conf: ca-file is for tls yes"},
    {"user alice", "t.conf: user alice needs a password-file"},
    {"broker", "t.conf:1: broker takes one value"},
    {"broker a b", "t.conf:1: broker takes one value"},
    {"colour blue", "t.conf:1: unknown setting: colour"},
    {"  # only a comment", nullptr},
};

TEST(settings, lines)
{
    // The settings start fresh for each case. Carried over, "tls yes" from an earlier case could
    // make the later "ca-file /etc/ca.pem" acceptable.
    for (const line_case &c : line_cases) {
        mqtt_settings s;
        std::string error;
        int rc = settings_parse(c.text, "t.conf", &s, &error);
        if (c.error) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        } else {
            EXPECT_EQ(rc, 0) << c.text << ": " << error;
        }
    }
}

TEST(settings, defaults_and_a_whole_file_with_crlf)
{
    mqtt_settings s;
    std::string error;
    ASSERT_EQ(settings_parse("", "t.conf", &s, &error), 0);
    EXPECT_EQ(s.broker, "localhost");
    // The port follows from tls when the file names none: 1883 here, and 8883 below once "tls yes"
    // is read.
    EXPECT_EQ(settings_port(s), 1883);
    EXPECT_EQ(s.topic, "ringwatch");
    EXPECT_TRUE(s.discovery);
    EXPECT_EQ(s.discovery_prefix, "homeassistant");
    EXPECT_EQ(s.queue, 100);
    EXPECT_EQ(s.keepalive, 30);

    // Every line ends in CRLF, so a carriage return left on a value would fail the comparisons
    // below. The text also has a comment after a value and an empty line.
    const char *text = "# Home Assistant's broker\r\n"
                       "broker ha.home.example\r\n"
                       "tls yes   # 8883\r\n"
                       "user ringwatch\r\n"
                       "password-file /etc/ringwatch-mqtt.secret\r\n"
                       "\r\n"
                       "keepalive 60\r\n";
    ASSERT_EQ(settings_parse(text, "t.conf", &s, &error), 0) << error;
    EXPECT_EQ(s.broker, "ha.home.example");
    EXPECT_EQ(settings_port(s), 8883);
    EXPECT_EQ(s.user, "ringwatch");
    EXPECT_EQ(s.password_file, "/etc/ringwatch-mqtt.secret");
    EXPECT_EQ(s.keepalive, 60);
    // the line counted is the file's
    EXPECT_EQ(settings_parse("tls yes\r\nport 99999\r\n", "t.conf", &s, &error), -1);
    EXPECT_EQ(error, "t.conf:2: port is 1 to 65535: 99999");
}

// GoogleTest builds a new fixture for each test, so tests share no directory; files made within
// one test stay there for its later steps.
class settings_file : public ::testing::Test {
protected:
    temp_dir dir;

    std::string make(const std::string &name, const std::string &text, mode_t mode)
    {
        std::string path = dir / name;
        unlink(path.c_str());   // an earlier case may have left it read-only
        // The checks here are EXPECT because ASSERT returns without a value, which a function
        // returning a string cannot do.
        EXPECT_TRUE(write_text(path, text));
        // The mode is set after writing: chmod is not subject to the umask, and a mode such as
        // 0400 would otherwise bar an ordinary user from writing the text.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(settings_file, modes)
{
    struct mode_case {
        mode_t mode;
        const char *fault;   // after the path; nullptr: accepted
    };
    // Group read is accepted, read by others is not. 0642 gives others write but not read, so it
    // gets the writable message, as 0660 does for its group.
    const mode_case cases[] = {
        {0640, nullptr},
        {0600, nullptr},
        {0400, nullptr},
        {0644, " is readable by every user: chmod o-r it"},
        {0660, " is writable by group or others: chmod go-w it"},
        {0642, " is writable by group or others: chmod go-w it"},
    };
    for (const mode_case &c : cases) {
        std::string path = make("s.conf", "broker 127.0.0.1\n", c.mode);
        mqtt_settings s;
        std::string error;
        int rc = settings_read(path.c_str(), &s, &error);
        if (c.fault) {
            EXPECT_EQ(rc, -1) << std::oct << c.mode;
            EXPECT_EQ(error, path + c.fault);
        } else {
            EXPECT_EQ(rc, 0) << std::oct << c.mode << ": " << error;
            EXPECT_EQ(s.broker, "127.0.0.1");
        }
    }
    // The link's target is a regular file left at 0642 by the last case. The expected message is
    // about the file type and not the mode, so the link itself is judged, before any permission.
    std::string link = dir / "link.conf";
    ASSERT_EQ(symlink((dir / "s.conf").c_str(), link.c_str()), 0);
    mqtt_settings s;
    std::string error;
    EXPECT_EQ(settings_read(link.c_str(), &s, &error), -1);
    EXPECT_EQ(error, link + " is not a regular file");
    EXPECT_EQ(settings_read((dir / "none").c_str(), &s, &error), -1);
    EXPECT_EQ(error, "cannot read " + dir / "none" + ": No such file or directory");
}

// The documented setup, as the package makes it: root:ringwatch-mqtt 0640,
// read by a user of that group who is not its owner.
TEST_F(settings_file, documented_owner_and_group_read_by_the_group)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to root and a group and read it as another user";
    // The child runs as another user and needs search permission on the directory to reach the
    // files in it.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    // Plain numbers do: chown and the set*id calls need no entry in the passwd or group database.
    const gid_t group = 64123;
    const uid_t user = 64124;
    // The secret's path is written here before that file exists; nothing reads the settings until
    // the child runs, after both are in place.
    std::string path = make("s.conf", "broker 127.0.0.1\r\nuser u\r\npassword-file " + dir / "secret" + "\r\n", 0640);
    std::string secret = make("secret", "pass word\r\nsecond line\n", 0640);
    ASSERT_EQ(chown(path.c_str(), 0, group), 0);
    ASSERT_EQ(chown(secret.c_str(), 0, group), 0);
    // Root is given up in a child, so the test process keeps its own identity. The child leaves
    // through _exit, which skips destructors and exit handlers that belong to the parent; its
    // codes 10 to 13 tell which step failed.
    pid_t pid = fork();
    if (pid == 0) {
        gid_t groups[] = {group};
        // The user id goes last: once it is no longer root, the process may not change its groups.
        // setgroups also drops root's supplementary groups, leaving group 64123 as the only way to
        // read the files.
        if (setgroups(1, groups) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
            _exit(10);
        mqtt_settings s;
        std::string error, password;
        if (settings_read(path.c_str(), &s, &error) != 0)
            _exit(11);
        if (settings_read_password(s, &password, &error) != 0)
            _exit(12);
        // The blank inside the password is kept, while the carriage return and the second line are
        // not part of it.
        _exit(password == "pass word" ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The message prints the raw wait status, which on Linux holds the exit code times 256: 2816
    // means code 11, settings that could not be read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(settings_file, password)
{
    struct password_case {
        const char *text;
        const char *password;   // nullptr: refused
        const char *fault;
    };
    // The two sides of the limit: 255 bytes pass, 256 are refused. Both strings must outlive the
    // table below, which keeps only pointers into them.
    std::string long_one(255, 'x');
    std::string too_long(256, 'x');
    // Only the first line counts, with or without its line ending. An empty first line and an
    // empty file give the same fault.
    const password_case cases[] = {
        {"secret\n", "secret", nullptr},
        {"secret\r\nsecond\n", "secret", nullptr},
        {"secret", "secret", nullptr},
        {"\n", nullptr, ": no password in it"},
        {"", nullptr, ": no password in it"},
        {long_one.c_str(), long_one.c_str(), nullptr},
        {too_long.c_str(), nullptr, ": password longer than 255 bytes"},
    };
    for (const password_case &c : cases) {
        mqtt_settings s;
        s.password_file = make("secret", c.text, 0600);
        std::string password, error;
        int rc = settings_read_password(s, &password, &error);
        if (c.password) {
            EXPECT_EQ(rc, 0) << c.text << ": " << error;
            EXPECT_EQ(password, c.password);
        } else {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(error, s.password_file + c.fault);
        }
        // The file is itself named secret, so the newline in the search keeps the path in a
        // message from matching.
        EXPECT_EQ(error.find("secret\n"), std::string::npos);
    }
    // 0604 lets others read but not write. The refusal must also leave the caller's password
    // empty, though the file holds a valid one.
    mqtt_settings s;
    s.password_file = make("open", "secret\n", 0604);
    std::string password, error;
    EXPECT_EQ(settings_read_password(s, &password, &error), -1);
    EXPECT_EQ(error, s.password_file + " is readable by every user: chmod o-r it");
    EXPECT_TRUE(password.empty());
}

} // namespace
