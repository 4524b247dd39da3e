// ipv6_e2e_test.cpp - registered mode with every address on IPv6: the
// registrar (kamailio on [::1]), ringwatch-sip's listen address (given,
// or none: it follows the registrar's family), an outbound proxy on [::1],
// and the caller, in a network namespace of the test's own.

#include "netns_sip.h"

#include <ostream>
#include <string>

namespace {

// Runs one registration and one call over IPv6 for each row of the table at the end. A row adds
// its lines to the feed's configuration and says whether an outbound proxy is started. The test
// waits for a contact on [::1], places a call at kamailio, and checks the monitor's report and,
// with a proxy, that the proxy relayed both requests.
struct ipv6_case {
    const char *name;
    const char *extra;    // configuration lines
    bool proxy;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// bytes.
void PrintTo(const ipv6_case &c, std::ostream *os)
{
    *os << c.name;
}

class ipv6 : public daemon_test, public ::testing::WithParamInterface<ipv6_case> {
protected:
    void SetUp() override { REQUIRE_NETNS(netns_missing()); }
};

TEST_P(ipv6, registration_and_a_call)
{
    const ipv6_case &c = GetParam();
    // Destruction runs in reverse: the proxy, which writes into rig.dir, goes before the rig, and
    // the rig before the namespaces.
    netns_pair ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    rig_on_registrar_side(rig, ns, "[::1]", 5070);
    rig.feed_wrapper = ns.registrar_side();
    // Has to be set before start_kamailio, which reads it while building the command line.
    rig.kamailio_defines = {"WITH_PATH"};
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    child_process proxy;
    if (c.proxy) {
        ASSERT_TRUE(start_kamailio_proxy(proxy, ns.registrar_side(), rig.dir, "[::1]:5060"));
    }
    // c.extra is placed directly before "country-code", so each of its lines must end in a
    // newline.
    ASSERT_TRUE(rig.start_feed("mode registered\n"
                               "registrar sip:[::1]:5070\n"
                               "account sip:" + std::string(TEST_ACCOUNT) + "@[::1]\n"
                               "password-file " + rig.dir + "/password\n"
                               + c.extra + "country-code 49\n"
                               "number " + TEST_DIALLED + " " + TEST_LOCAL + "\n"
                               "fifo " + rig.monitor.fifo + "\n"));
    // Ends early if the feed exits; the second running() then turns that into a failure.
    ASSERT_TRUE(wait_for([&] {
        for (const std::string &a : rig.contacts())
            if (a.find("@[::1]:") != std::string::npos)
                return true;
        return !rig.feed.running();
    }, 20000) && rig.feed.running())
        << rig.feed_log() << rig.kamailio_log();
    // Compares the whole error output, so one more line, such as a warning or a retry, fails the
    // test.
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:[::1]:5070\n");
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "030111222"}}, {"-i", "::1"}, "[::1]:5070"), 0)
        << rig.kamailio_log();
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"})) << rig.feed_log();
    // The caller addresses kamailio directly, so an INVITE in the proxy's log shows that kamailio
    // sent the call on through it.
    if (c.proxy) {
        std::string relayed = read_file(rig.dir + "/proxy.err");
        EXPECT_NE(relayed.find("rwproxy: REGISTER "), std::string::npos) << relayed;
        EXPECT_NE(relayed.find("rwproxy: INVITE "), std::string::npos) << relayed;
    }
    EXPECT_EQ(rig.stop_feed(), 0) << rig.feed_log();
}

// The proxy flag must agree with an outbound-proxy line in the same row.
INSTANTIATE_TEST_SUITE_P(
    everywhere, ipv6,
    ::testing::Values(ipv6_case {"listen_given", "listen [::1]:0\n", false},
                      ipv6_case {"no_listen_line", "", false},
                      ipv6_case {"tcp", "listen [::1]:0\ntransport tcp\n", false},
                      ipv6_case {"outbound_proxy", "listen [::1]:0\noutbound-proxy sip:[::1]:5060\n", true},
                      ipv6_case {"outbound_proxy_tcp", "listen [::1]:0\noutbound-proxy sip:[::1]:5060\ntransport tcp\n",
                                 true}),
    [](const ::testing::TestParamInfo<ipv6_case> &p) { return std::string(p.param.name); });

}   // namespace
