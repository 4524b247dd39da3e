// config_test.cpp - the configuration reader: a full file, every error with
// its line number, and the password file.

#include "config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Hands configuration text to config_parse, and paths to config_read and config_read_password,
// then compares the filled feed_config, the return code and the message. The parse tests pass "f"
// as the file name, so an expected message starts with f:line: or, when the fault belongs to the
// file as a whole, with f: alone. The registrar tests go on from the parsed settings to the
// helpers that derive the URIs to send and the host to check. The password tests work on real
// files under /tmp, and the last of them reads through a forked child that has given up root.
TEST(Config, ReadsEverySetting)
{
    // The transport settings here have to agree with each other: the registrar names no transport,
    // so it takes tls from the transport line, the proxy's parameter says tls too, and ca-file is
    // accepted only with tls. Changing one of them alone turns this into a refused file.
    const char *text =
        "# a provider account\n"
        "mode registered\n"
        "registrar sip:sip.provider.example:5070   # trailing comment\n"
        "account sip:4930123456@provider.example\n"
        "auth-user 4930123456-auth\n"
        "password-file /etc/ringwatch-sip.secret\n"
        "transport tls\n"
        "outbound-proxy sip:proxy.provider.example;transport=tls\n"
        "ca-file /etc/ringwatch-sip-ca.pem\n"
        "listen 127.0.0.1:5080\n"
        "expiry 300\n"
        "ring-timeout 20\n"
        "keepalive 25\n"
        "accept-from 192.0.2.10 2001:db8::1\n"
        "\n"
        "country-code 49\n"
        "called request-uri\n"
        "number +4930123456 456\n"
        "number * 0\n"
        "fifo /tmp/x.fifo\n"
        "queue 50\n"
        "interface eth0\n"
        "ports 5060 5080\n";
    feed_config cfg;
    std::string error;
    // An assertion rather than an expectation, since the fields below mean nothing after a failed
    // parse.
    ASSERT_EQ(config_parse(text, "f", &cfg, &error), 0) << error;
    EXPECT_EQ(cfg.registrar, "sip:sip.provider.example:5070");
    EXPECT_EQ(cfg.account, "sip:4930123456@provider.example");
    EXPECT_EQ(cfg.auth_user, "4930123456-auth");
    EXPECT_EQ(cfg.transport, "tls");
    // The URI is kept as written: the semicolon and its parameter belong to the value, while the #
    // after the registrar starts a comment.
    EXPECT_EQ(cfg.outbound_proxy, "sip:proxy.provider.example;transport=tls");
    EXPECT_EQ(cfg.ca_file, "/etc/ringwatch-sip-ca.pem");
    EXPECT_EQ(cfg.listen, "127.0.0.1:5080");
    EXPECT_EQ(cfg.expiry, 300);
    EXPECT_EQ(cfg.ring_timeout, 20);
    EXPECT_EQ(cfg.keepalive, 25);
    // Several values on one line keep their order, and an IPv6 address is written without brackets
    // here.
    EXPECT_EQ(cfg.accept_from, (std::vector<std::string>{"192.0.2.10", "2001:db8::1"}));
    EXPECT_EQ(cfg.country_code, "49");
    EXPECT_EQ(cfg.called_from, called_source::request_uri);
    // The size is asserted first because the next lines index into the vector.
    ASSERT_EQ(cfg.numbers.size(), 2u);
    EXPECT_EQ(cfg.numbers[0].sip, "+4930123456");
    EXPECT_EQ(cfg.numbers[0].local, "456");
    EXPECT_EQ(cfg.fifo, "/tmp/x.fifo");
    EXPECT_EQ(cfg.queue_size, 50);
    EXPECT_EQ(cfg.interface, "eth0");
    EXPECT_EQ(cfg.ports, (std::vector<int>{5060, 5080}));
}

TEST(Config, CapturedModeNeedsNoAccount)
{
    feed_config cfg;
    std::string error;
    // This one line is a complete file, whereas "mode registered" alone is refused for want of a
    // registrar.
    ASSERT_EQ(config_parse("mode captured\n", "f", &cfg, &error), 0) << error;
    EXPECT_EQ(cfg.mode, feed_mode::captured);
    // The text sets none of the next three, so these are the defaults a reader of an almost empty
    // file gets.
    EXPECT_EQ(cfg.interface, "any");
    EXPECT_EQ(cfg.ports, std::vector<int>{5060});
    EXPECT_EQ(cfg.fifo, DEFAULT_FIFO_PATH);
}

// The keep-alive's default suits a home router's UDP binding (30 s and
// less); off is a word, and a later line wins.
TEST(Config, KeepaliveDefaultOffAndLastLine)
{
    // The least that registered mode accepts. There is no mode line, so this also relies on
    // registered being the default mode.
    const std::string good = "registrar sip:r.example\naccount sip:1@r.example\npassword-file /p\n";
    // The number is the expected cfg.keepalive, where 0 stands for off. 1 and 3600 are the ends of
    // the accepted range; a written "keepalive 0" is refused, as the error table below shows.
    const std::pair<std::string, int> cases[] = {
        {"", 20}, {"keepalive off\n", 0}, {"keepalive 1\n", 1}, {"keepalive 3600\n", 3600},
        {"keepalive off\nkeepalive 15\n", 15},
    };
    for (const auto &[text, seconds] : cases) {
        feed_config cfg;
        std::string error;
        ASSERT_EQ(config_parse((good + text).c_str(), "f", &cfg, &error), 0) << text << error;
        EXPECT_EQ(cfg.keepalive, seconds) << text;
    }
}

TEST(Config, FirstErrorWithItsLine)
{
    // Appended to most cases below. It comes last so that the line numbers of the faulty text do
    // not move.
    const std::string good = "registrar sip:r.example\naccount sip:1@r.example\npassword-file /p\n";
    const std::pair<std::string, std::string> cases[] = {
        {"mode sometimes\n", "f:1: mode is registered or captured"},
        {"\n# c\nexpiry 10\n", "f:3: expiry is 30 to 86400"},
        {"expiry 60s\n", "f:1: expiry"},
        {"registrar http://x\n", "f:1: registrar is a sip: URI"},
        {"account sip:r.example\n", "f:1: account is a sip: URI with a user"},
        {"transport sctp\n", "f:1: transport is udp, tcp or tls, not sctp"},
        {"ca-file certs.pem\n", "f:1: ca-file must be an absolute path"},
        {"listen nowhere\n", "f:1: listen is an address and port"},
        {"country-code +49\n", "f:1: country-code"},
        {"country-code 0049\n", "f:1: country-code"},
        {"number 123\n", "f:1: number takes"},
        {"number 123 4;5\n", "f:1: local number must be"},
        {"number 123 " + std::string(32, '1') + "\n", "f:1: local number must be"},
        {"ports 0\n", "f:1: not a port: 0"},
        {"accept-from sip.provider.example\n", "f:1: not an IP address: sip.provider.example"},
        {"ports 1 2 3 4 5 6 7 8 9\n", "f:1: ports takes"},
        {"fifo relative\n", "f:1: fifo must be an absolute path"},
        {"password-file secret\n", "f:1: password-file must be an absolute path"},
        {"queue 0\n", "f:1: queue"},
        {"outbound-proxy proxy.provider.example\n", "f:1: outbound-proxy is a sip: URI"},
        {"outbound-proxy sip:1@proxy.provider.example\n", "f:1: outbound-proxy is a sip: URI"},
        {"keepalive 0\n", "f:1: keepalive is 1 to 3600 seconds or off"},
        {"keepalive on\n", "f:1: keepalive is 1 to 3600 seconds or off"},
        {"keepalive 20s\n", "f:1: keepalive"},
        {"mode captured extra\n", "f:1: mode takes one value"},
        {"colour blue\n", "f:1: unknown setting: colour"},
        {"mode registered\n", "f: registered mode needs registrar"},
        {"registrar sip:r\naccount sip:a@r\n", "f: registered mode needs password-file"},
    };
    for (const auto &[text, message] : cases) {
        feed_config cfg;
        std::string error;
        // the complete settings come after the fault, so only the fault is wrong
        std::string file = text.rfind("registrar sip:r\n", 0) == 0 || text == "mode registered\n"
                               ? text : text + good;
        // The two cases about missing settings are parsed without the good lines, which would
        // supply just what has to be missing. They are recognised by their text, so another case
        // of that kind must be added to the condition above.
        EXPECT_EQ(config_parse(file.c_str(), "f", &cfg, &error), -1) << text;
        // rfind with position 0 can match only at the start, so this is a "starts with" test; the
        // full message is shown on failure.
        EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
    }
}

// Every way to name the registrar's transport: the transport line, a sips:
// URI (TLS) and the URI's ;transport= parameter. What agrees is taken, with
// the transport line's value as the default; what contradicts, or names a
// transport ringwatch-sip does not speak, is refused on its line.
TEST(Config, TransportOfTheRegistrar)
{
    // A null transport marks a refused case, and only then is error read. Such a case must
    // therefore set error, because the comparison below cannot take a null pointer.
    struct transport_case {
        const char *lines;       // before account and password-file
        const char *transport;   // the transport taken, or nullptr
        const char *error;       // else the message (its start)
    };
    const transport_case cases[] = {
        {"registrar sip:r.example\n", "udp", nullptr},
        {"registrar sip:r.example\ntransport tcp\n", "tcp", nullptr},
        {"registrar sip:r.example\ntransport tls\n", "tls", nullptr},
        {"registrar sips:r.example\n", "tls", nullptr},
        {"registrar sips:r.example:5061\ntransport tls\n", "tls", nullptr},
        {"registrar sips:r.example;transport=tcp\n", "tls", nullptr},   // TLS over TCP (RFC 3261)
        {"registrar sips:r.example;transport=tls\n", "tls", nullptr},
        {"registrar sip:r.example;transport=tls\n", "tls", nullptr},
        {"registrar sip:r.example;transport=TLS\ntransport tls\n", "tls", nullptr},
        {"registrar sip:r.example;transport=tcp\n", "tcp", nullptr},
        {"registrar sip:r.example;transport=udp\ntransport udp\n", "udp", nullptr},
        {"transport tls\nregistrar sip:r.example;lr\nca-file /etc/rw-ca.pem\n", "tls", nullptr},
        {"registrar sip:r.example;transport=sctp\n", nullptr,
         "f:1: registrar's transport=sctp is not udp, tcp or tls: sip:r.example;transport=sctp"},
        {"registrar sip:r.example;transport=ws\n", nullptr, "f:1: registrar's transport=ws is not udp, tcp or tls"},
        {"registrar sip:r.example;transport=garbage\n", nullptr,
         "f:1: registrar's transport=garbage is not udp, tcp or tls"},
        {"registrar sip:r.example;transport=\n", nullptr, "f:1: registrar's transport= is not udp, tcp or tls"},
        {"registrar sips:r.example;transport=udp\n", nullptr,
         "f:1: a sips: registrar is reached over tls, not transport=udp"},
        {"registrar sips:r.example\ntransport udp\n", nullptr,
         "f:2: transport udp contradicts the registrar sips:r.example (reached over tls) on line 1"},
        {"transport tcp\n# a comment\nregistrar sips:r.example\n", nullptr,
         "f:3: registrar sips:r.example (reached over tls) contradicts transport tcp on line 1"},
        {"registrar sip:r.example;transport=tls\ntransport udp\n", nullptr,
         "f:2: transport udp contradicts the registrar sip:r.example;transport=tls (reached over tls) on line 1"},
        {"registrar sip:r.example;transport=udp\ntransport tls\n", nullptr,
         "f:2: transport tls contradicts the registrar sip:r.example;transport=udp (reached over udp) on line 1"},
        {"registrar sip:r.example;transport=tcp\ntransport udp\n", nullptr,
         "f:2: transport udp contradicts the registrar"},
        {"registrar sip:r.example\nca-file /etc/rw-ca.pem\n", nullptr,
         "f:2: ca-file is for transport tls; the registrar is reached over udp"},
        {"registrar sip:r.example;transport=tcp\nca-file /etc/rw-ca.pem\n", nullptr,
         "f:2: ca-file is for transport tls; the registrar is reached over tcp"},
        {"registrar sip:r.example\noutbound-proxy sips:p.example\n", "tls", nullptr},
        {"registrar sip:r.example\noutbound-proxy sip:p.example;transport=tcp\n", "tcp", nullptr},
        {"registrar sip:r.example\noutbound-proxy sip:p.example;transport=sctp\n", nullptr,
         "f:2: outbound-proxy's transport=sctp is not udp, tcp or tls"},
        {"transport udp\nregistrar sip:r.example\noutbound-proxy sips:p.example\n", nullptr,
         "f:3: outbound-proxy sips:p.example (reached over tls) contradicts transport udp on line 1"},
        {"registrar sips:r.example\noutbound-proxy sip:p.example;transport=udp\n", nullptr,
         "f:2: outbound-proxy sip:p.example;transport=udp (reached over udp) contradicts registrar sips:r.example on "
         "line 1"},
    };
    for (const transport_case &c : cases) {
        // The two remaining required settings follow the case's lines, so its line numbers hold
        // and an accepted case is a complete file.
        std::string text = std::string(c.lines) + "account sip:1@r.example\npassword-file /p\n";
        feed_config cfg;
        std::string error;
        int rc = config_parse(text.c_str(), "f", &cfg, &error);
        if (c.transport) {
            EXPECT_EQ(rc, 0) << c.lines << " gave: " << error;
            EXPECT_EQ(cfg.transport, c.transport) << c.lines;
        } else {
            EXPECT_EQ(rc, -1) << c.lines << " was taken, over " << cfg.transport;
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.lines << " gave: " << error;
        }
    }
}

// What the REGISTER names and where libre sends it (libre routes by sip:
// URIs only), and the name the certificate must carry.
TEST(Config, RegistrarAsSentAndRouted)
{
    // The last three columns are the expected results of registrar_request_uri, registrar_next_hop
    // and first_hop_host, in that order.
    struct uri_case {
        const char *lines;
        const char *request_uri;
        const char *next_hop;
        const char *host;
    };
    // The request URI keeps the registrar's scheme and parameters, and gains ;transport= when a
    // transport line chose something the URI does not say. The next hop turns sips: into sip: with
    // transport=tls: sips:r.example:5071;transport=tcp;lr loses its tcp, keeps lr and becomes
    // sip:r.example:5071;lr;transport=tls. The host has neither port nor IPv6 brackets.
    const uri_case cases[] = {
        {"registrar sip:r.example\n", "sip:r.example", "sip:r.example", "r.example"},
        {"registrar sip:r.example:5070\ntransport tcp\n", "sip:r.example:5070;transport=tcp",
         "sip:r.example:5070;transport=tcp", "r.example"},
        {"registrar sip:r.example\ntransport tls\n", "sip:r.example;transport=tls", "sip:r.example;transport=tls",
         "r.example"},
        {"registrar sip:r.example;transport=tls\n", "sip:r.example;transport=tls", "sip:r.example;transport=tls",
         "r.example"},
        {"registrar sips:r.example\n", "sips:r.example", "sip:r.example;transport=tls", "r.example"},
        {"registrar sips:r.example:5071;transport=tcp;lr\n", "sips:r.example:5071;transport=tcp;lr",
         "sip:r.example:5071;lr;transport=tls", "r.example"},
        {"registrar sips:192.0.2.1\n", "sips:192.0.2.1", "sip:192.0.2.1;transport=tls", "192.0.2.1"},
        {"registrar sips:[2001:db8::1]:5061\n", "sips:[2001:db8::1]:5061", "sip:[2001:db8::1]:5061;transport=tls",
         "2001:db8::1"},
        // the first hop is the outbound proxy: its certificate is the one checked
        {"registrar sips:r.example\noutbound-proxy sip:p.example:5071\n", "sips:r.example",
         "sip:r.example;transport=tls", "p.example"},
    };
    for (const uri_case &c : cases) {
        std::string text = std::string(c.lines) + "account sip:1@r.example\npassword-file /p\n";
        feed_config cfg;
        std::string error;
        ASSERT_EQ(config_parse(text.c_str(), "f", &cfg, &error), 0) << c.lines << error;
        EXPECT_EQ(registrar_request_uri(cfg), c.request_uri) << c.lines;
        EXPECT_EQ(registrar_next_hop(cfg), c.next_hop) << c.lines;
        EXPECT_EQ(first_hop_host(cfg), c.host) << c.lines;
        // Only the last case has a proxy, and the expected URI is written for that one. Its proxy
        // line names no transport, so the tls comes from the sips: registrar. A second proxy case
        // would need a column of its own.
        if (!cfg.outbound_proxy.empty()) {
            EXPECT_EQ(outbound_proxy_next_hop(cfg), "sip:p.example:5071;transport=tls") << c.lines;
        }
    }
}

// The monitor takes a called number of up to 31 characters: a local number
// of 31 is taken, one of 32 refused.
TEST(Config, LocalNumberUpToTheMonitorsLimit)
{
    const std::string good = "registrar sip:r.example\naccount sip:1@r.example\npassword-file /p\n";
    for (std::size_t len : {31u, 32u}) {
        std::string local(len, '7');
        feed_config cfg;
        std::string error;
        int rc = config_parse((good + "number 123 " + local + "\n").c_str(), "f", &cfg, &error);
        if (len == 31) {
            ASSERT_EQ(rc, 0) << error;
            ASSERT_EQ(cfg.numbers.size(), 1u);
            EXPECT_EQ(cfg.numbers[0].local, local);
        } else {
            EXPECT_EQ(rc, -1) << len << " characters taken";
            // Compared in full: the message ends with the whole refused number, not a shortened
            // one.
            EXPECT_EQ(error, "f:4: local number must be 1 to 31 of 0-9 + * #: " + local);
        }
    }
}

TEST(Config, MissingFileIsNamed)
{
    feed_config cfg;
    std::string error;
    // The directory does not exist either, so the open fails with ENOENT, whose system text ends
    // the message. No line number appears, as no line was read.
    EXPECT_EQ(config_read("/nonexistent/ringwatch-sip.conf", &cfg, &error), -1);
    EXPECT_EQ(error, "cannot read /nonexistent/ringwatch-sip.conf: No such file or directory");
}

// A temporary file that lives as long as the object. Tests copy only its path into the
// configuration, so the object must outlive the read. Copying the object itself would remove the
// file when the first copy goes.
struct password_file {
    std::string path;
    password_file(const char *text, mode_t mode)
    {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/ringwatch-sip-pw.XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            ssize_t n = write(fd, text, std::char_traits<char>::length(text));
            (void)n;
            // mkstemp creates the file for its owner only. fchmod is not subject to the umask, so
            // a test that asks for 0644 gets exactly that.
            fchmod(fd, mode);
            close(fd);
        }
    }
    ~password_file() { unlink(path.c_str()); }
};

TEST(Config, PasswordFile)
{
    feed_config cfg;
    std::string password, error;

    // Only the first line is the password; what follows it is ignored.
    password_file good("s3cret\nsecond line\n", 0600);
    cfg.password_file = good.path;
    ASSERT_EQ(config_read_password(cfg, &password, &error), 0) << error;
    EXPECT_EQ(password, "s3cret");

    // The content is the same good password, so the refusal can come only from the mode, which
    // lets others read.
    password_file open_to_all("s3cret\n", 0644);
    cfg.password_file = open_to_all.path;
    EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
    EXPECT_NE(error.find("readable by every user"), std::string::npos);
    // The message must not quote the secret it complains about.
    EXPECT_EQ(error.find("s3cret"), std::string::npos);

    // A lone line end gives an empty first line, which is refused rather than taken as an empty
    // password.
    password_file empty("\n", 0600);
    cfg.password_file = empty.path;
    EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
    EXPECT_NE(error.find("no password"), std::string::npos);

    // 300 characters are over the limit of 256. The message must not contain even a part of them,
    // hence the search for a short run of the letter.
    password_file long_one(std::string(300, 'p').c_str(), 0600);
    cfg.password_file = long_one.path;
    EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
    EXPECT_EQ(error.find("ppp"), std::string::npos);

    // An editor that ends its lines with CR LF: the CR is no part of the password.
    password_file crlf("s3cret\r\n", 0600);
    cfg.password_file = crlf.path;
    ASSERT_EQ(config_read_password(cfg, &password, &error), 0) << error;
    EXPECT_EQ(password, "s3cret");

    // 256 characters are the most, with either line end or none.
    for (const char *end : {"", "\n", "\r\n"}) {
        // Adds the line end to every failure in this turn of the loop; PrintToString shows it
        // escaped, as \r\n, where the raw characters would be invisible.
        SCOPED_TRACE(testing::Message() << "line end " << testing::PrintToString(std::string(end)));
        const std::string longest(256, 'q');
        password_file at_limit((longest + end).c_str(), 0600);
        cfg.password_file = at_limit.path;
        // Each turn expects the same password, so without this a read that left the string
        // untouched would pass on the value of the turn before.
        password.clear();
        EXPECT_EQ(config_read_password(cfg, &password, &error), 0) << error;
        // A failure prints the length only, not two strings of 256 characters.
        EXPECT_TRUE(password == longest) << "read " << password.size() << " characters";

        // The limit counts the password without its line end: with CR LF the accepted file above
        // has 258 bytes, and this refused one has 259.
        password_file over_limit((longest + "q" + end).c_str(), 0600);
        cfg.password_file = over_limit.path;
        EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
        EXPECT_EQ(error, over_limit.path + ": password longer than 256 characters");
    }
}

// What the service user makes of a password file, read in a child that has
// become that user: 0 and the password, or -1, errno and the message.
struct read_as_user {
    int rc = -2;   // -2: the child did not report
    int err = 0;
    std::string text;
};

// The reading is done in a child because giving up root cannot be undone, and the tests must go on
// as root. The child sends "rc errno text" through a pipe. If the pipe, the fork or the child
// fails, rc stays -2, which matches neither outcome the caller expects.
read_as_user read_password_as(uid_t uid, gid_t gid, const std::string &path)
{
    read_as_user r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The order matters: once the user is no longer root, the process may not change its
        // groups. Clearing the supplementary groups leaves gid as the only group, and setting the
        // real, effective and saved ids leaves no way back to root.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(3);
        feed_config cfg;
        cfg.password_file = path;
        std::string password, error;
        int rc = config_read_password(cfg, &password, &error);
        // Taken at once, since building the report below may itself change errno.
        int err = rc == 0 ? 0 : errno;
        std::string report = std::to_string(rc) + " " + std::to_string(err) + " " + (rc == 0 ? password : error);
        // _exit leaves without running the exit handlers or flushing the buffers inherited from
        // the test program. An incomplete write ends with status 4, so the parent never takes half
        // a report for a result.
        _exit(write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 4);
    }
    // The parent's copy of the write end must be closed before reading; while it is open, read
    // would never report the end and the loop below would hang.
    close(fds[1]);
    std::string report;
    char buf[512];
    // Reads until the child's end is closed (0) or an error (-1). The test of child skips the loop
    // when fork failed.
    for (ssize_t n; child > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child after its report has been read. The text below gives the raw wait status,
    // not the exit code: on Linux, exit code 3 appears as 768.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.text = "the child failed, status " + std::to_string(status);
        return r;
    }
    std::istringstream in(report);
    in >> r.rc >> r.err;
    // Takes exactly the one space after errno, so a text that starts with blanks would arrive
    // whole. From "0 0 s3cret" the numbers are read first, then this space, and the rest is the
    // password.
    in.get();
    // The delimiter is the null character, so a line end inside the text does not cut it short.
    std::getline(in, r.text, '\0');
    return r;
}

// The password file as the manual page has it made (root:ringwatch-sip,
// 0640, in a directory root owns), read by the service's user through its
// group; the same file at 0600 shows that the child holds no other right.
TEST(Config, PasswordFileAsTheServiceUserReadsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test becomes another user to read the file through its group";
    const struct passwd *user = getpwnam("nobody");
    const struct group *group = getgrnam("nogroup");
    if (!user || !group)
        GTEST_SKIP() << "no user nobody or group nogroup (Debian's base-passwd) to play the service user";
    const uid_t uid = user->pw_uid;
    const gid_t gid = group->gr_gid;
    // User 0 would pass every permission check, and the 0600 step at the end could not fail as it
    // must.
    ASSERT_NE(uid, 0u);

    char dir_name[] = "/tmp/ringwatch-sip-pwdir.XXXXXX";
    ASSERT_NE(mkdtemp(dir_name), nullptr);
    const std::string dir = dir_name;
    const std::string path = dir + "/ringwatch-sip.secret";
    // Holds references, so dir and path must be declared before the object and outlive it. Its
    // destructor also runs when an assertion leaves the test early. The file goes first, as rmdir
    // removes only an empty directory.
    struct removed {
        const std::string &dir, &path;
        ~removed()
        {
            unlink(path.c_str());
            rmdir(dir.c_str());
        }
    } cleanup {dir, path};
    ASSERT_EQ(chown(dir.c_str(), 0, gid), 0);
    // The group needs search permission on the directory; mkdtemp made it 0700, and with that the
    // child could not reach the file whatever the file's own mode.
    ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
    {
        // The inner block closes the stream, so the content is written out before the child opens
        // the file.
        std::ofstream out(path);
        out << "s3cret\n";
    }
    ASSERT_EQ(chown(path.c_str(), 0, gid), 0);

    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // The child is neither the owner nor root, and others have no rights at 0640, so a successful
    // read can come only through the group.
    read_as_user documented = read_password_as(uid, gid, path);
    EXPECT_EQ(documented.rc, 0) << documented.text;
    EXPECT_EQ(documented.text, "s3cret");

    // Only the mode changes from the first read to this one. The error that follows is therefore
    // due to the group's lost read permission, not to the path or the directory.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    read_as_user owner_only = read_password_as(uid, gid, path);
    EXPECT_EQ(owner_only.rc, -1) << owner_only.text;
    // This is the errno the child saw, carried over in its report; the parent's own errno says
    // nothing about the read.
    EXPECT_EQ(owner_only.err, EACCES);
    EXPECT_EQ(owner_only.text, "cannot read " + path + ": Permission denied");
}

} // namespace
