// captured_e2e_test.cpp - captured mode with real peers: sipp's calls through
// kamailio to two phones, captured on the loopback interface, each give one
// line in the monitor, and ringwatch-sip sends nothing.

#include "harness_sip.h"

#include <functional>
#include <string>
#include <vector>

namespace {

class captured : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(true); }
};

// The capture is ready once a call placed now is reported; earlier calls may
// have gone by before the filter was set. place(caller) places one call and
// returns sipp's status.
bool wait_capturing(sip_rig &rig, std::vector<std::string> *expected,
                    const std::function<int(const std::string &)> &place)
{
    for (int i = 0; i < 20 && rig.feed.running(); i++) {
        std::string caller = "0301000" + std::to_string(i);
        if (int status = place(caller); status != 0) {
            ADD_FAILURE() << "a call from " << caller << " failed: sipp status " << status;
            return false;
        }
        if (wait_for([&] { return !rig.reported_calls().empty(); }, 500)) {
            *expected = rig.reported_calls();
            return true;
        }
    }
    ADD_FAILURE() << "no call captured:\n" << rig.feed_log();
    return false;
}

TEST_F(captured, forked_and_retransmitted_calls_give_one_line_each_and_nothing_is_sent)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    // Two phones of the account: kamailio forks each INVITE to both, so the
    // capture sees every call three times (to kamailio, to each phone).
    ASSERT_TRUE(rig.start_phone());
    ASSERT_TRUE(rig.start_phone());
    ASSERT_TRUE(rig.wait_registered(2));
    ASSERT_TRUE(rig.start_feed(rig.captured_config()));
    std::vector<std::string> expected;
    ASSERT_TRUE(wait_capturing(rig, &expected, [&](const std::string &caller) {
        return rig.call({{"from_user", caller}});
    }));

    EXPECT_EQ(rig.call({{"from_user", "+4930111222"}}), 0);
    expected.push_back("030111222 -> 456");
    EXPECT_EQ(rig.sipp("call_retransmit", {{"from_user", "0891234"}}), 0);
    expected.push_back("0891234 -> 456");
    EXPECT_EQ(rig.call({{"from_user", "004412345"}}, {"-t", "t1"}), 0);   // TCP to kamailio
    expected.push_back("004412345 -> 456");
    EXPECT_EQ(rig.call({{"from_user", "anonymous"}}), 0);
    expected.push_back("0 -> 456");
    EXPECT_TRUE(rig.wait_calls(expected));

    EXPECT_GE(rig.kamailio_count("INVITE"), 5) << "kamailio saw fewer calls than placed";
    EXPECT_EQ(inet_sockets(rig.feed.pid), std::vector<std::string>{})
        << "ringwatch-sip in captured mode holds an inet socket";
    EXPECT_TRUE(rig.feed.running());
    EXPECT_EQ(rig.stop_feed(), 0);
    EXPECT_EQ(rig.feed_log(), "");
}

// Over TCP alone (caller and phone talk directly, on a captured port), the
// INVITE is read from the TCP stream.
TEST_F(captured, an_invite_over_tcp_is_read_from_the_stream)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_phone_at(rig.sip_port, "t1"));
    ASSERT_TRUE(rig.start_feed(rig.captured_config()));
    std::string phone = "127.0.0.1:" + std::to_string(rig.sip_port);
    std::vector<std::string> expected;
    ASSERT_TRUE(wait_capturing(rig, &expected, [&](const std::string &caller) {
        return rig.sipp("call_cancel", {{"from_user", caller}}, {"-t", "t1"}, phone);
    }));
    EXPECT_EQ(rig.sipp("call_cancel", {{"from_user", "+49891234"}}, {"-t", "t1"}, phone), 0);
    expected.push_back("0891234 -> 456");
    EXPECT_TRUE(rig.wait_calls(expected));
}

}   // namespace
