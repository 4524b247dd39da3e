// refusals_e2e_test.cpp - a broker that refuses the publisher: a wrong
// password, a certificate for another name, a certificate from a CA the
// publisher does not trust, an expired one. Each is refused, and said once
// on stderr however often the publisher tries again; with the right
// certificate (or another name, once the name check is off) the same TLS
// listener takes the calls.

#include "e2e_checks.h"

#include <ctime>

namespace {

class mqtt_refusals : public daemon_test {
protected:
    void SetUp() override
    {
        REQUIRE_MQTT_PEERS();
        std::string why = test_ca_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

struct refusal_case {
    const char *name;
    const char *broker;        // the broker setting (and where it listens)
    bool tls;
    const char *certificate;   // the broker's (from the test CA)
    bool publisher_trusts_another_ca;
    const char *settings;      // more lines for the publisher
    const char *message;       // the one warning: "ringwatch-mqtt: MESSAGE HOST:PORT REASON"
    const char *reason;
};

// Its name, in the test's name and in messages.
void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

class mqtt_refused : public mqtt_refusals, public ::testing::WithParamInterface<refusal_case> {};

// The broker's certificates from the test CA: for the address the
// publisher connects to, for another name, and one for the address that
// expired yesterday.
void issue_certificates(test_ca &ca)
{
    ASSERT_TRUE(ca.ok);
    ASSERT_FALSE(ca.issue("broker", "IP:127.0.0.1").empty());
    ASSERT_FALSE(ca.issue("elsewhere", "DNS:broker.home.arpa,IP:127.0.0.2").empty());
    char start[32], end[32];
    std::time_t now = std::time(nullptr), before = now - 30 * 86400, yesterday = now - 86400;
    std::strftime(start, sizeof start, "%Y%m%d%H%M%SZ", std::gmtime(&before));
    std::strftime(end, sizeof end, "%Y%m%d%H%M%SZ", std::gmtime(&yesterday));
    ASSERT_FALSE(ca.issue("expired", "IP:127.0.0.1", start, end).empty());
}

// The broker with certificate (its base name in <dir>/ca) on its TLS port.
void use_certificate(mqtt_rig &rig, const std::string &certificate)
{
    rig.broker.tls_certificate = rig.dir + "/ca/" + certificate + ".pem";
    rig.broker.tls_key = rig.dir + "/ca/" + certificate + ".key";
}

TEST_P(mqtt_refused, once_on_stderr_however_often_it_tries_again)
{
    const refusal_case &c = GetParam();
    mqtt_rig rig;
    test_ca ca(rig.dir, "ca"), unknown(rig.dir, "unknown-ca");
    ASSERT_NO_FATAL_FAILURE(issue_certificates(ca));
    ASSERT_TRUE(unknown.ok);
    use_certificate(rig, c.certificate);
    rig.broker.host = c.broker;
    ASSERT_TRUE(rig.broker.start());
    int port = c.tls ? rig.broker.tls_port : rig.broker.port;
    std::string settings = rig.settings(c.settings, port);
    if (c.tls)
        settings += "tls yes\nca-file " + (c.publisher_trusts_another_ca ? unknown : ca).certificate() + "\n";
    ASSERT_TRUE(rig.start_publisher(settings, c.tls ? PUBLISHER_PASSWORD : "not-the-password"));

    // The first attempt and at least two more.
    EXPECT_TRUE(wait_for([&] { return rig.broker.connections(port) >= 3; }, 20000))
        << rig.broker.connections(port) << " attempts\n" << rig.publisher_log();
    EXPECT_TRUE(rig.publisher.running());
    std::vector<std::string> said = lines_of(rig.publisher_log());
    ASSERT_EQ(said.size(), 1u) << rig.publisher_log();
    EXPECT_EQ(said[0], "ringwatch-mqtt: " + std::string(c.message) + " " + c.broker + ":" + std::to_string(port) + c.reason);
    EXPECT_EQ(rig.stop_publisher(), 0);
}

const char *const UNKNOWN_CA = " failed: certificate verify failed (unable to get local issuer certificate)";

INSTANTIATE_TEST_SUITE_P(
    broker, mqtt_refused,
    ::testing::Values(
        refusal_case {"wrong_password", "127.0.0.1", false, "broker", false, "", "the broker",
                      " refused the connection: not authorised"},
        refusal_case {"certificate_for_another_name", "localhost", true, "elsewhere", false, "", "TLS with the broker",
                      " failed: certificate verify failed (hostname mismatch)"},
        refusal_case {"certificate_for_another_address", "127.0.0.1", true, "elsewhere", false, "",
                      "TLS with the broker", " failed: certificate verify failed (IP address mismatch)"},
        refusal_case {"certificate_from_an_unknown_ca", "127.0.0.1", true, "broker", true, "", "TLS with the broker",
                      UNKNOWN_CA},
        refusal_case {"unknown_ca_without_the_name_check", "127.0.0.1", true, "broker", true, "tls-verify-name no\n",
                      "TLS with the broker", UNKNOWN_CA},
        refusal_case {"expired_certificate", "127.0.0.1", true, "expired", false, "", "TLS with the broker",
                      " failed: certificate verify failed (certificate has expired)"}),
    [](const ::testing::TestParamInfo<refusal_case> &p) { return std::string(p.param.name); });

struct accepted_case {
    const char *name;
    const char *certificate;
    const char *settings;
};

class mqtt_accepted : public mqtt_refusals, public ::testing::WithParamInterface<accepted_case> {};

void PrintTo(const accepted_case &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(mqtt_accepted, a_call_goes_over_tls_and_a_clean_exit_leaves_offline)
{
    mqtt_rig rig;
    test_ca ca(rig.dir, "ca");
    ASSERT_NO_FATAL_FAILURE(issue_certificates(ca));
    use_certificate(rig, GetParam().certificate);
    ASSERT_TRUE(rig.broker.start());
    subscriber ha(rig.broker, "ha", {rig.call_topic()});
    ASSERT_TRUE(ha.start());
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_publisher(
        rig.settings(std::string(GetParam().settings) + "tls yes\nca-file " + ca.certificate() + "\n", rig.broker.tls_port)));
    ASSERT_TRUE(rig.wait_connected(1)) << rig.publisher_log();
    EXPECT_EQ(rig.publisher_log(),
              "ringwatch-mqtt: connected to the broker 127.0.0.1:" + std::to_string(rig.broker.tls_port)
                  + " (0 queued calls to send)\n");
    ASSERT_GE(rig.call("301234567"), 0);
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), 1)) << rig.publisher_log();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), std::vector<std::string> {"0301234567"});
    // A clean exit says so too.
    EXPECT_EQ(rig.stop_publisher(), 0);
    subscriber after(rig.broker, "ha-after", {rig.status_topic()});
    ASSERT_TRUE(after.start());
    EXPECT_TRUE(after.wait([&](const std::vector<mqtt_message> &m) {
        return !m.empty() && m[0].retained && m[0].payload == "offline";
    })) << after.output();
}

// With the name check off, a certificate the CA signed for another name is
// believed (the chain is still checked: see the unknown CA above).
INSTANTIATE_TEST_SUITE_P(broker, mqtt_accepted,
                         ::testing::Values(accepted_case {"right_certificate", "broker", ""},
                                           accepted_case {"another_name_without_the_name_check", "elsewhere",
                                                          "tls-verify-name no\n"}),
                         [](const ::testing::TestParamInfo<accepted_case> &p) { return std::string(p.param.name); });

}   // namespace
