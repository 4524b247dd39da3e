// outbound_proxy_e2e_test.cpp - a provider whose registrar is reached only
// through its outbound proxy: the registrar's kamailio on the loopback of
// the provider's network namespace, a second kamailio (kamailio-proxy.cfg,
// record-routing and adding a Path) on its LAN address, ringwatch-sip in
// the host's namespace with outbound-proxy naming it.

#include "netns_sip.h"

#include <string>

namespace {

class outbound_proxy : public daemon_test, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override { REQUIRE_NETNS(netns_missing()); }
};

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

TEST_P(outbound_proxy, registrations_and_their_refreshes_go_through_it_and_calls_come_back)
{
    const std::string transport = GetParam();
    netns_pair ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    sip_rig rig;
    // The registrar listens on the provider's loopback: the host's own
    // 127.0.0.1 has nothing there, so only the proxy reaches it.
    rig_on_registrar_side(rig, ns, "127.0.0.1", 5070);
    rig.kamailio_defines = {"WITH_PATH"};
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio(1, 4));   // a refresh every 2 s

    child_process proxy;
    std::string listen = std::string(NETNS_REGISTRAR) + ":5060";
    ASSERT_TRUE(start_kamailio_proxy(proxy, ns.registrar_side(), rig.dir, listen));

    rig.feed_wrapper = ns.host_side();
    ASSERT_TRUE(rig.start_feed("mode registered\n"
                               "registrar sip:127.0.0.1:5070\n"
                               "account sip:" + std::string(TEST_ACCOUNT) + "@127.0.0.1\n"
                               "outbound-proxy sip:" + listen + "\n"
                               "password-file " + rig.dir + "/password\n"
                               "transport " + transport + "\n"
                               "expiry 30\n"
                               "country-code 49\n"
                               "number " + TEST_DIALLED + " " + TEST_LOCAL + "\n"
                               "fifo " + rig.monitor.fifo + "\n"));
    // The first registration and two refreshes.
    ASSERT_TRUE(wait_for([&] { return rig.kamailio_count("registered") >= 3 || !rig.feed.running(); }, 20000)
                && rig.feed.running())
        << rig.feed_log() << read_file(rig.dir + "/proxy.err");
    // Every REGISTER the registrar saw came through the proxy, for the
    // registrar's Request-URI, the proxy's Route taken off there.
    std::string relayed = read_file(rig.dir + "/proxy.err");
    EXPECT_GE(count(relayed, "rwproxy: REGISTER "), rig.kamailio_count("REGISTER") - 1) << relayed;
    EXPECT_NE(relayed.find("to sip:127.0.0.1:5070"), std::string::npos) << relayed;
    EXPECT_NE(relayed.find("route <sip:" + listen), std::string::npos) << relayed;
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:127.0.0.1:5070\n");

    // A call follows the registration's Path back through the proxy, the
    // calls' source, which ringwatch-sip trusts as its registrar's.
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "030111222"}}, {}, "127.0.0.1:5070"), 0)
        << rig.kamailio_log();
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"})) << rig.feed_log();
    EXPECT_EQ(count(read_file(rig.dir + "/proxy.err"), "rwproxy: INVITE "), 1);
    EXPECT_EQ(rig.stop_feed(), 0) << rig.feed_log();
    proxy.stop();
}

INSTANTIATE_TEST_SUITE_P(transport, outbound_proxy, ::testing::Values("udp", "tcp"));

}   // namespace
