// tls_e2e_test.cpp - registered mode over TLS with real peers: our kamailio
// with its TLS module and a certificate from a test CA made with openssl;
// sipp calls kamailio over UDP (Debian's sipp has no TLS), and kamailio
// forwards the call over the TLS connection that the registration opened.
// The registrar's name is in the /etc/hosts of ringwatch-sip's private
// mount namespace. A certificate for another name, an expired one, one from
// a CA that is not believed, and one the system's store does not know are
// each refused with one message and no registration, and the back-off's
// next attempt registers once kamailio shows a good one.

#include "harness_sip.h"
#include "test_ca.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char *REGISTRAR_NAME = "pbx.home.arpa";
constexpr const char *TLS_MODULE = "/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so";

class tls_e2e : public daemon_test {
protected:
    void SetUp() override
    {
        REQUIRE_SIP_PEERS(false);
        if (access(TLS_MODULE, R_OK) != 0)
            GTEST_SKIP() << "kamailio's TLS module is not installed (Debian package kamailio-tls-modules)";
        std::string why = test_ca_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

// The rig's registered-mode configuration with this registrar (and no
// transport line of its own), and extra lines.
std::string tls_config(const sip_rig &rig, const std::string &registrar, const std::string &extra)
{
    std::string config;
    std::string all = rig.registered_config();
    for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
        end = all.find('\n', at);
        std::string line = all.substr(at, end - at);
        if (line.rfind("registrar ", 0) != 0 && line.rfind("transport ", 0) != 0)
            config += line + "\n";
    }
    return config + "registrar " + registrar + "\n" + extra;
}

// ringwatch-sip in a mount namespace of its own where REGISTRAR_NAME is
// 127.0.0.1 by /etc/hosts, and no name server is asked.
void resolve_registrar_name(sip_rig &rig)
{
    ASSERT_TRUE(write_file(rig.dir + "/hosts", "127.0.0.1 localhost " + std::string(REGISTRAR_NAME) + "\n")
                && write_file(rig.dir + "/resolv.conf", ""));
    rig.feed_wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-ec",
                        "mount --bind " + rig.dir + "/hosts /etc/hosts && mount --bind " + rig.dir
                            + "/resolv.conf /etc/resolv.conf && exec \"$0\" \"$@\""};
}

void start_kamailio_with(sip_rig &rig, const std::string &base)
{
    ASSERT_FALSE(base.empty());
    rig.kamailio_tls_certificate = base + ".pem";
    rig.kamailio_tls_key = base + ".key";
    ASSERT_TRUE(rig.start_kamailio());
}

// The TLS handshakes that kamailio saw fail (refused by ringwatch-sip's
// alert: "bad certificate", "certificate expired", "unknown ca").
int failed_handshakes(const sip_rig &rig)
{
    std::string log = rig.kamailio_log();
    int n = 0;
    for (std::size_t at = log.find("TLS accept:error"); at != std::string::npos; at = log.find("TLS accept:error", at + 1))
        n++;
    return n;
}

TEST_F(tls_e2e, a_call_comes_over_the_tls_connection_of_the_registration_to_the_registrar_s_name)
{
    sip_rig rig;
    test_ca ca(rig.dir, "ca");
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_NO_FATAL_FAILURE(start_kamailio_with(rig, ca.issue("pbx", "DNS:pbx.home.arpa,IP:127.0.0.1")));
    ASSERT_NO_FATAL_FAILURE(resolve_registrar_name(rig));
    std::string registrar = "sips:" + std::string(REGISTRAR_NAME) + ":" + std::to_string(rig.tls_port);
    ASSERT_TRUE(rig.start_feed(tls_config(rig, registrar, "ca-file " + ca.certificate() + "\n")));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log() << rig.kamailio_log();

    std::vector<std::string> contacts = rig.contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_NE(contacts[0].find(";transport=tls"), std::string::npos) << contacts[0];
    // The name went out as SNI too.
    EXPECT_NE(rig.kamailio_log().find("rwtest: over-tls REGISTER"), std::string::npos);
    EXPECT_NE(rig.kamailio_log().find(" sni pbx.home.arpa\n"), std::string::npos) << rig.kamailio_log();

    // ringwatch-sip has no transport but TLS, and its listening socket has
    // no certificate to answer with: the call reaches it over the connection
    // it opened, or not at all.
    EXPECT_EQ(rig.call({{"from_user", "030111222"}}), 0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"}));

    EXPECT_EQ(rig.stop_feed(), 0);
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with " + registrar + "\n");
    EXPECT_TRUE(wait_for([&] { return rig.contacts().empty(); })) << "the un-REGISTER did not end the binding";
}

// The other spelling, sip: with ;transport=tls, to an address: the
// certificate's IP address is what is checked.
TEST_F(tls_e2e, a_registrar_given_by_its_address_with_transport_tls)
{
    sip_rig rig;
    test_ca ca(rig.dir, "ca");
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_NO_FATAL_FAILURE(start_kamailio_with(rig, ca.issue("pbx", "DNS:pbx.home.arpa,IP:127.0.0.1")));
    std::string registrar = "sip:127.0.0.1:" + std::to_string(rig.tls_port) + ";transport=tls";
    ASSERT_TRUE(rig.start_feed(tls_config(rig, registrar, "transport tls\nca-file " + ca.certificate() + "\n")));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log();
    EXPECT_EQ(rig.call({{"from_user", "030444555"}}), 0);
    EXPECT_TRUE(rig.wait_calls({"030444555 -> 456"}));
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with " + registrar + "\n");

    // A registrar restarted: the lost connection is a new registration at
    // once (the refresh would come after 50 s), with a new handshake.
    rig.stop_kamailio();
    ASSERT_TRUE(rig.start_kamailio());
    EXPECT_TRUE(rig.wait_registered(1, 15000)) << rig.feed_log();
    EXPECT_EQ(rig.feed_log().find("certificate"), std::string::npos) << rig.feed_log();
}

struct refusal {
    const char *name;
    bool by_stranger;     // signed by a CA that is not believed
    const char *sans;     // the certificate's names
    const char *start;    // its dates ("": valid now)
    const char *end;
    bool with_ca_file;    // else the system's store is believed
    const char *why;      // after "failed: "; {ca-file} is the test CA's certificate
};

void PrintTo(const refusal &r, std::ostream *os)
{
    *os << r.name;
}

class tls_refused : public tls_e2e, public ::testing::WithParamInterface<refusal> {};

// The certificate kamailio shows at first is refused: one message, no
// binding at kamailio, and attempts that go on (the back-off) without
// another message; once kamailio shows a good certificate, the next attempt
// registers.
TEST_P(tls_refused, with_one_message_and_no_registration_until_a_good_certificate)
{
    const refusal &r = GetParam();
    sip_rig rig;
    test_ca ca(rig.dir, "ca"), stranger(rig.dir, "stranger-ca");
    std::string bad = (r.by_stranger ? stranger : ca).issue("bad", r.sans, r.start, r.end);
    std::string good = ca.issue("good", "DNS:pbx.home.arpa");
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_NO_FATAL_FAILURE(start_kamailio_with(rig, bad));
    ASSERT_NO_FATAL_FAILURE(resolve_registrar_name(rig));
    std::string registrar = "sips:" + std::string(REGISTRAR_NAME) + ":" + std::to_string(rig.tls_port);
    ASSERT_TRUE(rig.start_feed(tls_config(rig, registrar, r.with_ca_file ? "ca-file " + ca.certificate() + "\n" : "")));

    std::string why = r.why;
    std::size_t at = why.find("{ca-file}");
    if (at != std::string::npos)
        why.replace(at, std::strlen("{ca-file}"), ca.certificate());
    // Two refused handshakes: the first attempt and the back-off's next.
    ASSERT_TRUE(wait_for([&] { return failed_handshakes(rig) >= 2 || !rig.feed.running(); }, SIP_WAIT_MS))
        << rig.feed_log() << rig.kamailio_log();
    EXPECT_TRUE(rig.feed.running()) << rig.feed_log();
    std::string log = rig.feed_log();
    EXPECT_EQ(log.rfind("ringwatch-sip: registration with " + registrar + " failed: " + why, 0), 0u) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "more than one message:\n" << log;
    EXPECT_TRUE(rig.contacts().empty());
    EXPECT_EQ(rig.kamailio_count("over-tls"), 0) << "a REGISTER went over a refused connection";

    if (!r.with_ca_file)
        return;   // no certificate of the test's is good without its CA
    rig.stop_kamailio();
    ASSERT_NO_FATAL_FAILURE(start_kamailio_with(rig, good));
    EXPECT_TRUE(rig.wait_registered(1, 30000)) << rig.feed_log();
    EXPECT_NE(rig.feed_log().find("\nringwatch-sip: registered with " + registrar + "\n"), std::string::npos)
        << rig.feed_log();
}

INSTANTIATE_TEST_SUITE_P(
    certificate, tls_refused,
    ::testing::Values(
        refusal{"for_another_name", false, "DNS:other.home.arpa", "", "", true,
                "certificate not valid for pbx.home.arpa (it is for other.home.arpa)\n"},
        refusal{"expired", false, "DNS:pbx.home.arpa", "20200101000000Z", "20200201000000Z", true,
                "certificate expired on 2020/0"},   // local time
        refusal{"from_an_unknown_ca", true, "DNS:pbx.home.arpa", "", "", true,
                "certificate not issued by a CA in {ca-file}\n"},
        refusal{"from_a_ca_the_system_does_not_know", false, "DNS:pbx.home.arpa", "", "", false,
                "certificate not issued by a CA in /etc/ssl/certs\n"}),
    [](const ::testing::TestParamInfo<refusal> &p) { return std::string(p.param.name); });

}   // namespace
