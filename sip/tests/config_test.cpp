// config_test.cpp - the configuration reader: a full file, every error with
// its line number, and the password file.

#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Config, ReadsEverySetting)
{
    const char *text =
        "# a provider account\n"
        "mode registered\n"
        "registrar sip:sip.provider.example:5070   # trailing comment\n"
        "account sip:4930123456@provider.example\n"
        "auth-user 4930123456-auth\n"
        "password-file /etc/ringwatch-sip.secret\n"
        "transport tcp\n"
        "outbound-proxy sip:proxy.provider.example;transport=tcp\n"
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
    ASSERT_EQ(config_parse(text, "f", &cfg, &error), 0) << error;
    EXPECT_EQ(cfg.registrar, "sip:sip.provider.example:5070");
    EXPECT_EQ(cfg.account, "sip:4930123456@provider.example");
    EXPECT_EQ(cfg.auth_user, "4930123456-auth");
    EXPECT_EQ(cfg.transport, "tcp");
    EXPECT_EQ(cfg.outbound_proxy, "sip:proxy.provider.example;transport=tcp");
    EXPECT_EQ(cfg.listen, "127.0.0.1:5080");
    EXPECT_EQ(cfg.expiry, 300);
    EXPECT_EQ(cfg.ring_timeout, 20);
    EXPECT_EQ(cfg.keepalive, 25);
    EXPECT_EQ(cfg.accept_from, (std::vector<std::string>{"192.0.2.10", "2001:db8::1"}));
    EXPECT_EQ(cfg.country_code, "49");
    EXPECT_EQ(cfg.called_from, called_source::request_uri);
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
    ASSERT_EQ(config_parse("mode captured\n", "f", &cfg, &error), 0) << error;
    EXPECT_EQ(cfg.mode, feed_mode::captured);
    EXPECT_EQ(cfg.interface, "any");
    EXPECT_EQ(cfg.ports, std::vector<int>{5060});
    EXPECT_EQ(cfg.fifo, DEFAULT_FIFO_PATH);
}

// The keep-alive's default suits a home router's UDP binding (30 s and
// less); off is a word, and a later line wins.
TEST(Config, KeepaliveDefaultOffAndLastLine)
{
    const std::string good = "registrar sip:r.example\naccount sip:1@r.example\npassword-file /p\n";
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
    const std::string good = "registrar sip:r.example\naccount sip:1@r.example\npassword-file /p\n";
    const std::pair<std::string, std::string> cases[] = {
        {"mode sometimes\n", "f:1: mode is registered or captured"},
        {"\n# c\nexpiry 10\n", "f:3: expiry is 30 to 86400"},
        {"expiry 60s\n", "f:1: expiry"},
        {"registrar http://x\n", "f:1: registrar is a sip: URI"},
        {"account sip:r.example\n", "f:1: account is a sip: URI with a user"},
        {"transport tls\n", "f:1: transport is udp or tcp"},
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
        EXPECT_EQ(config_parse(file.c_str(), "f", &cfg, &error), -1) << text;
        EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
    }
}

TEST(Config, MissingFileIsNamed)
{
    feed_config cfg;
    std::string error;
    EXPECT_EQ(config_read("/nonexistent/ringwatch-sip.conf", &cfg, &error), -1);
    EXPECT_EQ(error, "cannot read /nonexistent/ringwatch-sip.conf: No such file or directory");
}

struct password_file {
    std::string path;
    password_file(const char *text, mode_t mode)
    {
        char name[] = "/tmp/ringwatch-sip-pw.XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            ssize_t n = write(fd, text, std::char_traits<char>::length(text));
            (void)n;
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

    password_file good("s3cret\nsecond line\n", 0600);
    cfg.password_file = good.path;
    ASSERT_EQ(config_read_password(cfg, &password, &error), 0) << error;
    EXPECT_EQ(password, "s3cret");

    password_file open_to_all("s3cret\n", 0644);
    cfg.password_file = open_to_all.path;
    EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
    EXPECT_NE(error.find("readable by every user"), std::string::npos);
    EXPECT_EQ(error.find("s3cret"), std::string::npos);

    password_file empty("\n", 0600);
    cfg.password_file = empty.path;
    EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
    EXPECT_NE(error.find("no password"), std::string::npos);

    password_file long_one(std::string(300, 'p').c_str(), 0600);
    cfg.password_file = long_one.path;
    EXPECT_EQ(config_read_password(cfg, &password, &error), -1);
    EXPECT_EQ(error.find("ppp"), std::string::npos);
}

} // namespace
