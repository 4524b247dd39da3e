// command_line_test.cpp - the built ringwatch-sip from its command line:
// what -t and -check print, and that an error exit says its error and
// nothing of libre's.

#include "command.h"

#include <gtest/gtest.h>

#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RINGWATCH_SIP_BIN
#error "RINGWATCH_SIP_BIN must name the built ringwatch-sip"
#endif

namespace {

// A directory every user may enter, with a registered-mode configuration
// and its password file (0600, root's when the test runs as root).
struct feed_files {
    temp_dir dir;
    std::string config = dir / "ringwatch-sip.conf";
    std::string secret = dir / "secret";

    explicit feed_files(const std::string &extra = "")
    {
        chmod(dir.path.c_str(), 0755);
        write_config(extra);
        write_text(secret, "s3cret\n");
        chmod(secret.c_str(), 0600);
        mkfifo((dir / "fifo").c_str(), 0600);
    }
    void write_config(const std::string &extra)
    {
        write_text(config, "registrar sip:127.0.0.1:9\n"
                           "account sip:45@127.0.0.1\n"
                           "password-file " + secret + "\n"
                           "country-code 49\n"
                           "number +4930123456 456\n"
                           "fifo " + dir / "fifo" + "\n" + extra);
        chmod(config.c_str(), 0644);
    }
};

command_result feed(const feed_files &f, std::vector<std::string> args)
{
    args.insert(args.begin(), {RINGWATCH_SIP_BIN, "-c", f.config});
    return run_command(args);
}

TEST(ShowCall, SaysNothingButTheCall)
{
    feed_files f;
    // libre's parser has its own say about a blank or a "#" in a user part.
    for (const char *uri : {"sip:30 1@h", "sip:30#1@h", "sip:alice2@h"}) {
        command_result r = feed(f, {"-t", uri});
        EXPECT_EQ(r.status, 0) << uri << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << uri;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << uri << "\n" << r.out;
        EXPECT_EQ(r.out.rfind("CALLER empty (the monitor shows 0)\nCALLED 45\n", 0), 0u) << uri << "\n" << r.out;
    }
}

TEST(ShowCall, GivesWhatTheInviteGives)
{
    feed_files f;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"sip:0301;x=1@h"}, "CALLER 301 (the monitor shows 0301)\nCALLED 45\n"},
        {{"sip:004930123460@h"}, "CALLER 30123460 (the monitor shows 030123460)\nCALLED 45\n"},
        {{"\"Front desk\" <sip:+4940999@h>;tag=1"}, "CALLER 40999 (the monitor shows 040999)\nCALLED 45\n"},
        {{"sip:1@h", "sip:+4930123456;npdi@provider"}, "CALLER 1 (the monitor shows 01)\nCALLED 456\n"},
    };
    for (const auto &[args, head] : cases) {
        std::vector<std::string> argv = {"-t"};
        argv.insert(argv.end(), args.begin(), args.end());
        command_result r = feed(f, argv);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << describe(r);
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << args[0] << "\n" << r.out;
    }
}

TEST(ShowCall, RefusesWhatNoHeaderCanCarry)
{
    feed_files f;
    command_result r = feed(f, {"-t", "sip:1@h>\r\nP-Asserted-Identity: <sip:+4930999@h"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ringwatch-sip: -t: no SIP request can carry these URIs\n");
}

// -line NAME, as the template unit runs it (-line %i): a name that is not a
// plain word is refused before any file is read, however systemd's instance
// escaping spelt it (%i keeps "\x2f" as it is, %I would make it "/").
TEST(Line, RefusesNamesThatAreNoPlainWord)
{
    const std::string too_long(33, 'a');
    for (const std::string &name : {std::string(".."), std::string("../../etc/shadow"), std::string("..%2f..%2fetc"),
                                    std::string("a\\x2fb"), std::string("home.conf"), std::string("-c"),
                                    std::string("_home"), std::string(""), std::string("h\xc3\xb4me"), too_long}) {
        command_result r = run_command({RINGWATCH_SIP_BIN, "-line", name, "-check"});
        EXPECT_EQ(r.status, 2) << name << "\n" << describe(r);
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "ringwatch-sip: -line: not a line's name (letters, digits, - and _, at most 32): "
                             + name + "\n") << name;
    }
    command_result r = run_command({RINGWATCH_SIP_BIN, "-line", "home", "-c", "/tmp/x.conf", "-check"});
    EXPECT_EQ(r.status, 2) << "-line and -c together";
}

// A plain name reads /etc/ringwatch-sip/NAME.conf, and its messages name the
// line. /etc is a tmpfs of the test's own, in a mount namespace of its own.
TEST(Line, ReadsItsOwnConfigurationAndNamesTheLine)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare (package util-linux), for a private /etc";
    feed_files f;
    feed_files other("queue 0\n");
    const std::string script = "mount -t tmpfs rwtest /etc && mkdir /etc/ringwatch-sip && "
                               "cp " + f.config + " /etc/ringwatch-sip/home.conf && "
                               "cp " + other.config + " /etc/ringwatch-sip/work-2.conf && "
                               "\"$0\" -line home -check && exec \"$0\" -line work-2 -check";
    command_result r = run_command({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, RINGWATCH_SIP_BIN});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out.rfind("/etc/ringwatch-sip/home.conf: no errors\nmode registered: sip:45@127.0.0.1", 0), 0u)
        << describe(r);
    EXPECT_EQ(r.err, "ringwatch-sip@work-2: /etc/ringwatch-sip/work-2.conf:7: queue is 1 to 100000 call lines: 0\n")
        << describe(r);
}

// One line, the program's own, for a start that fails after libre is up:
// no "fd N in use" from libre's close for a socket still open.
TEST(ErrorExit, SaysItsErrorAlone)
{
    int held = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    std::string listen = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

    feed_files f("listen " + listen + "\n");
    int reader = open((f.dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);   // so the FIFO has nothing to say
    ASSERT_GE(reader, 0);
    command_result r = feed(f, {});
    close(reader);
    close(held);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "ringwatch-sip: cannot listen on " + listen + " (udp): Address already in use\n");
}

// -check as an ordinary user: everything that needs no right to the
// password file is checked and said first; the password file's refusal
// says whose rights it needs.
class CheckAsUser : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run -check as user nobody";
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs setpriv (package util-linux)";
    }
    static command_result check_as_nobody(const feed_files &f)
    {
        return run_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            RINGWATCH_SIP_BIN, "-check", "-c", f.config});
    }
};

TEST_F(CheckAsUser, PasswordFileLastWithTheRightsItNeeds)
{
    feed_files f;
    command_result r = check_as_nobody(f);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out.rfind(f.config + ": no errors\nmode registered: sip:45@127.0.0.1 at sip:127.0.0.1:9", 0), 0u)
        << describe(r);
    EXPECT_EQ(r.err, "ringwatch-sip: cannot read " + f.secret
                         + ": Permission denied (-check reads it with the service's rights: run it as root "
                           "or as user ringwatch-sip)\n");

    // What an ordinary user can see of the file is said as it is.
    const std::pair<mode_t, std::string> modes[] = {
        {0644, f.secret + " is readable by every user: chmod o-r it"},
        {0, "cannot read " + f.secret + ": No such file or directory"},
    };
    for (const auto &[mode, message] : modes) {
        if (mode)
            chmod(f.secret.c_str(), mode);
        else
            unlink(f.secret.c_str());
        r = check_as_nobody(f);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err, "ringwatch-sip: " + message + "\n") << describe(r);
    }
}

TEST_F(CheckAsUser, ConfigurationErrorsComeFirst)
{
    feed_files f("queue 0\n");
    command_result r = check_as_nobody(f);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ringwatch-sip: " + f.config + ":7: queue is 1 to 100000 call lines: 0\n");
}

} // namespace
