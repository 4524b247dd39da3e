// nat_e2e_test.cpp - registered mode behind a home router: ringwatch-sip in
// a home network masqueraded by a router (nftables) whose bindings expire
// after a few seconds, the provider's kamailio and the caller beyond it.
// A call placed several of the router's time-outs after the registration
// reaches the monitor while keep-alives hold the binding open, and is lost
// with keepalive off.

#include "netns_sip.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

constexpr int UDP_TIMEOUT_S = 10;   // the router forgets an idle UDP binding after this
constexpr int TCP_TIMEOUT_S = 25;   // and an idle TCP connection (libre pings at most every 20 s)

struct nat_case {
    const char *name;
    const char *transport;
    bool nathelper;        // the provider records the REGISTER's source (else it trusts our Contact)
    bool keepalive;
};

void PrintTo(const nat_case &c, std::ostream *os)
{
    *os << c.name;
}

// ringwatch-sip at home, registered at the provider: no refresh during a
// test (expiry 600), so only keep-alives (every 4 s, or none) hold the
// router's binding.
std::string feed_config_behind_nat(const sip_rig &rig, const nat_case &c)
{
    return std::string("mode registered\n"
                       "registrar sip:") + NAT_PROVIDER + ":5060\n"
           "account sip:" + TEST_ACCOUNT + "@" + NAT_PROVIDER + "\n"
           "password-file " + rig.dir + "/password\n"
           "transport " + c.transport + "\n"
           "expiry 600\n"
           + (c.keepalive ? "keepalive 4\n" : "keepalive off\n")
           + "country-code 49\n"
             "number " + TEST_DIALLED + " " + TEST_LOCAL + "\n"
             "fifo " + rig.monitor.fifo + "\n";
}

class nat : public daemon_test, public ::testing::WithParamInterface<nat_case> {
protected:
    void SetUp() override { REQUIRE_NETNS(netns_nat_missing()); }
};

TEST_P(nat, a_call_long_after_the_registration)
{
    const nat_case &c = GetParam();
    const bool udp = std::string(c.transport) == "udp";
    netns_nat ns(UDP_TIMEOUT_S, TCP_TIMEOUT_S);
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    rig_behind_nat(rig, ns, c.nathelper);
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    const std::string provider = std::string(NAT_PROVIDER) + ":5060";
    ASSERT_TRUE(rig.start_feed(feed_config_behind_nat(rig, c)));
    // The Contact names the router's address, the one the registrar saw.
    ASSERT_TRUE(wait_for([&] { return rig.has_contact_at(NAT_ROUTER_PUBLIC) || !rig.feed.running(); }, 20000)
                && rig.feed.running())
        << rig.feed_log() << rig.kamailio_log();
    auto registered_at = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.contacts().size(), 1u) << "the first Contact's binding is removed";
    long keepalives_before = ns.keepalives_forwarded(c.transport);

    // The idle time is the point of the test: the router's time-out several
    // times over with nothing but keep-alives on the wire. It is waited for
    // on the clock, measured from the registration.
    const int idle_s = udp ? 4 * UDP_TIMEOUT_S : 2 * TCP_TIMEOUT_S + 5;
    auto idle_over = [&] { return std::chrono::steady_clock::now() - registered_at >= std::chrono::seconds(idle_s); };
    ASSERT_TRUE(wait_for(idle_over, (idle_s + 5) * 1000));
    int registers = rig.kamailio_count("REGISTER");

    int status = rig.sipp("call_cancel", {{"from_user", "030111222"}}, {}, provider);
    EXPECT_GE(rig.kamailio_count("INVITE"), 1) << "the call reached the provider";
    if (c.keepalive) {
        EXPECT_EQ(status, 0) << rig.kamailio_log();
        EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"})) << rig.feed_log();
    } else {
        // kamailio sent the INVITE into the router, which had forgotten the
        // binding: the caller got no ringing and the monitor no call.
        EXPECT_NE(status, 0);
        EXPECT_TRUE(rig.reported_calls().empty());
    }
    // Nothing but keep-alives kept the binding: no REGISTER while idle.
    EXPECT_EQ(rig.kamailio_count("REGISTER"), registers);
    long sent = ns.keepalives_forwarded(c.transport) - keepalives_before;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - registered_at).count();
    std::printf("keep-alives over %s: %ld CRLF packets in %.1f s\n", c.transport, sent, seconds);
    // Every 3.2 to 4 s over UDP; over TCP libre's at most every 16 to 20 s.
    if (c.keepalive)
        EXPECT_GE(sent, static_cast<long>(seconds / (udp ? 4 : 20)) - 1);
    else
        EXPECT_EQ(sent, 0);
    EXPECT_EQ(rig.stop_feed(), 0) << rig.feed_log();
}

class nat_contact : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(false); }
};

// The Contact follows the address the registrar says it saw (a sipp
// registrar on loopback claiming NAT), once per registration however often
// it changes its mind, and the un-REGISTER ends that binding.
TEST_F(nat_contact, the_registrars_received_and_rport_are_named_once_and_unregistered_at_the_end)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    int port = free_sip_port();
    ASSERT_TRUE(rig.start_uas("registrar_nat", port, "u1", {"-m", "1", "-key", "account", TEST_ACCOUNT}));
    std::string config = rig.registered_config("keepalive off\n");
    std::string kam = "registrar sip:127.0.0.1:" + std::to_string(rig.sip_port);
    config.replace(config.find(kam), kam.size(), "registrar sip:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(rig.start_feed(config));
    ASSERT_TRUE(wait_for([&] { return rig.feed_log().find("registered with") != std::string::npos; }))
        << rig.feed_log();
    EXPECT_EQ(rig.stop_feed(), 0) << rig.feed_log();
    EXPECT_EQ(rig.last_uas().wait_exit(SIP_WAIT_MS), 0) << "sipp's registrar saw other REGISTERs";
}

// The figure for the notes, not a check (run it with
// --gtest_also_run_disabled_tests): one call every 15 s for 3 minutes
// after the registration, behind the router that forgets after 10 s, with
// keep-alives every 4 s and with none; the calls placed and received in
// each minute since the registration, and the keep-alives counted.
TEST_P(nat, DISABLED_calls_per_minute)
{
    const nat_case &c = GetParam();
    if (std::string(c.transport) != "udp")
        GTEST_SKIP() << "measured over UDP, where the router's time-out is the short one";
    netns_nat ns(UDP_TIMEOUT_S, TCP_TIMEOUT_S);
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    rig_behind_nat(rig, ns, c.nathelper);
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    const std::string provider = std::string(NAT_PROVIDER) + ":5060";
    ASSERT_TRUE(rig.start_feed(feed_config_behind_nat(rig, c)));
    ASSERT_TRUE(wait_for([&] { return rig.has_contact_at(NAT_ROUTER_PUBLIC); }, 20000)) << rig.feed_log();
    auto registered_at = std::chrono::steady_clock::now();
    long keepalives_before = ns.keepalives_forwarded(c.transport);
    int placed[3] = {0, 0, 0}, received[3] = {0, 0, 0};
    for (int n = 1; n <= 12; n++) {
        // The schedule is the measurement: call n at 15 n s on the clock.
        auto due = registered_at + std::chrono::seconds(15 * n);
        ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() >= due; }, 20000));
        int minute = (15 * n - 1) / 60;
        placed[minute]++;
        if (rig.sipp("call_cancel", {{"from_user", "0301112" + std::to_string(10 + n)}}, {}, provider) == 0)
            received[minute]++;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - registered_at).count();
    long keepalives = ns.keepalives_forwarded(c.transport) - keepalives_before;
    std::printf("%s behind a router forgetting after %d s, %s: calls placed/received per minute since the "
                "registration: %d/%d %d/%d %d/%d; %ld keep-alive datagrams in %.0f s\n",
                c.transport, std::string(c.transport) == "udp" ? UDP_TIMEOUT_S : TCP_TIMEOUT_S,
                c.keepalive ? "keepalive 4" : "keepalive off", placed[0], received[0], placed[1], received[1],
                placed[2], received[2], keepalives, seconds);
    int total = received[0] + received[1] + received[2];
    EXPECT_TRUE(wait_for([&] { return static_cast<int>(rig.reported_calls().size()) >= total; }));
    EXPECT_EQ(static_cast<int>(rig.reported_calls().size()), total);
    EXPECT_EQ(rig.stop_feed(), 0) << rig.feed_log();
}

INSTANTIATE_TEST_SUITE_P(home_router, nat,
                         ::testing::Values(nat_case {"udp", "udp", false, true},
                                           nat_case {"udp_nathelper", "udp", true, true},
                                           nat_case {"udp_keepalive_off", "udp", true, false},
                                           nat_case {"tcp", "tcp", false, true},
                                           nat_case {"tcp_nathelper", "tcp", true, true},
                                           nat_case {"tcp_keepalive_off", "tcp", true, false}),
                         [](const ::testing::TestParamInfo<nat_case> &p) { return std::string(p.param.name); });

}   // namespace
