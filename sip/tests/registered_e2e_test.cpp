// registered_e2e_test.cpp - registered mode with real peers: ringwatch-sip
// registered at our kamailio, sipp calling the account, the real monitor
// reading the feed. What the monitor does with each call (its report, the
// call log, the exec rule, the query reply), and what the callers' numbers
// become.

#include "harness_sip.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

class registered : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(false); }
};

TEST_F(registered, a_call_and_its_cancel_reach_every_part_of_the_monitor)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());

    // sipp's status 0: the call rang (180) and its CANCEL ended it with 487.
    EXPECT_EQ(rig.call({{"from_user", "030111222"}}), 0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"}));

    EXPECT_TRUE(wait_for([&] { return read_file(rig.dir + "/commands") == "030111222 456\n"; }))
        << read_file(rig.dir + "/commands");
    EXPECT_EQ(mask_timestamps(read_file(rig.dir + "/logs/ringwatch.log")), "YYYY/MM/DD HH:MM:SS 030111222 456\n");
    query_result q = query(rig.monitor.port);
    EXPECT_EQ(mask_timestamps(q.data), "YYYY/MM/DD HH:MM:SS 030111222 456\r\n");

    EXPECT_TRUE(rig.feed.running());
    EXPECT_EQ(rig.stop_feed(), 0);
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:127.0.0.1:" + std::to_string(rig.sip_port) + "\n")
        << "ringwatch-sip wrote messages about an ordinary call";
    // The un-REGISTER at SIGTERM leaves no contact behind.
    EXPECT_TRUE(wait_for([&] { return rig.contacts().empty(); }));
}

// Over TCP to the registrar, and a call nobody cancels: after the ring
// time-out ringwatch-sip ends it with 480, so the caller is not left ringing.
TEST_F(registered, over_tcp_an_unanswered_call_ends_with_480_after_the_ring_time_out)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered("transport tcp\nring-timeout 1\n"));
    EXPECT_EQ(rig.sipp("call_unanswered", {{"from_user", "030111222"}}), 0);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"}));
    std::vector<std::string> contacts = rig.contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_NE(contacts[0].find("transport=tcp"), std::string::npos) << contacts[0];
}

// ring-timeout is in seconds: with 2, a call still rings 1.5 s after its
// INVITE, and has its 480 within 3.5 s, as the caller's clock measures.
TEST_F(registered, an_unanswered_call_rings_for_the_ring_time_out_in_seconds)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered("ring-timeout 2\n"));
    std::string log = rig.dir + "/unanswered.log";
    EXPECT_EQ(rig.sipp("call_unanswered", {{"from_user", "030111222"}}, {"-trace_logs", "-log_file", log}), 0);
    double sent = 0, refused = 0;
    std::istringstream in(read_file(log));
    std::string word;
    double s = 0, us = 0;
    while (in >> word >> s >> us) {
        if (word == "sent")
            sent = s + us / 1e6;
        else if (word == "refused")
            refused = s + us / 1e6;
    }
    ASSERT_NE(sent, 0) << read_file(log);
    ASSERT_NE(refused, 0) << read_file(log);
    EXPECT_GE(refused - sent, 1.5);
    EXPECT_LE(refused - sent, 3.5);
    EXPECT_TRUE(rig.wait_calls({"030111222 -> 456"}));
}

struct caller_case {
    const char *name;
    const char *scenario;
    std::map<std::string, std::string> keys;
    const char *reported;   // the monitor's "CALLER -> CALLED"
};

// One rig for every case: each call has its own caller, so the monitor's
// repeat rule (same numbers within 3 s) never joins two of them.
TEST_F(registered, callers_numbers_as_the_monitor_shows_them)
{
    const std::vector<caller_case> cases = {
        {"national", "call_cancel", {{"from_user", "030111222"}}, "030111222 -> 456"},
        {"international, own country", "call_cancel", {{"from_user", "+4989123456"}}, "089123456 -> 456"},
        {"international, another country", "call_cancel", {{"from_user", "+442071234567"}},
         "00442071234567 -> 456"},
        {"international with 00", "call_cancel", {{"from_user", "0033123456789"}}, "0033123456789 -> 456"},
        {"00 and the own country code", "call_cancel", {{"from_user", "004989123457"}}, "089123457 -> 456"},
        {"a name with a digit", "call_cancel", {{"from_user", "alice2"}}, "0 -> 456"},
        {"user parameters after the number", "call_cancel", {{"from_user", "0301222;x=1"}}, "0301222 -> 456"},
        {"P-Asserted-Identity before From", "call_pai",
         {{"from_user", "0301111"}, {"pai", "sip:+49301234567@127.0.0.1"}}, "0301234567 -> 456"},
        {"P-Asserted-Identity as tel URI", "call_pai", {{"from_user", "0301111"}, {"pai", "tel:+4940555666"}},
         "040555666 -> 456"},
        {"anonymous", "call_cancel", {{"from_user", "anonymous"}, {"from_display", "Anonymous"}}, "0 -> 456"},
        {"retransmitted INVITE", "call_retransmit", {{"from_user", "0891234"}}, "0891234 -> 456"},
    };
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    std::vector<std::string> expected;
    for (const caller_case &c : cases) {
        EXPECT_EQ(rig.sipp(c.scenario, c.keys), 0) << c.name;
        expected.push_back(c.reported);
        // In turn, so that a wrong or second line is seen next to its call.
        EXPECT_TRUE(rig.wait_calls(expected)) << c.name;
        if (rig.reported_calls() != expected)
            expected = rig.reported_calls();
    }
    EXPECT_EQ(rig.reported_repeats(), 0);
}

// A caller's From with everything that could break the line or a command:
// blanks, commas, "->", shell syntax, and a line end in the display name
// (a folded header). A user part that is no telephone number gives the
// empty caller (no digits are pulled out of it), a display name nothing;
// the exec rule runs with the numbers and nothing else runs. kamailio refuses such a From, so the
// caller goes straight to ringwatch-sip's contact, as anyone on the
// network can.
TEST_F(registered, a_hostile_from_keeps_the_line_and_injects_nothing)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    std::string injected = rig.dir + "/injected";
    std::string shell = "$(touch " + injected + ")";
    struct hostile {
        std::string display;
        std::string user;
        std::string reported;
    };
    // (No two in a row may give the same line: the monitor would take the
    // second for a repeat.)
    const std::vector<hostile> cases = {
        // the user part with its blanks, "," and "->" escaped as a URI must have them
        {"Mallory", "0301,1,0%20-%3E%2099%20$(touch%20" + rig.dir + "/injected)", "0 -> 456"},
        {"0301,1,0 -> 99 " + shell + "\r\n isdn_net: call from 666,1,0 -> 456", "030222333", "030222333 -> 456"},
        {"x\r\n\tkernel: isdn_net: call from 777,1,0 -> 456", "`touch%20" + injected + "`;0304444", "0 -> 456"},
        {shell, "030222444", "030222444 -> 456"},
        // not even a valid escape
        {"[0301]", "[0301]%zz%0A%0D0305555", "0 -> 456"},
    };
    std::string target = rig.contact_address();
    ASSERT_NE(target, "");
    std::vector<std::string> expected;
    for (const hostile &h : cases) {
        EXPECT_EQ(rig.sipp("call_cancel", {{"from_display", h.display}, {"from_user", h.user}}, {}, target), 0)
            << h.user;
        ASSERT_TRUE(wait_for([&] { return rig.reported_calls().size() > expected.size(); })) << h.user;
        expected = rig.reported_calls();
        const std::string &got = expected.back();
        // "0" and only digits, then the called number: nothing else in the line.
        std::size_t arrow = got.find(" -> ");
        ASSERT_NE(arrow, std::string::npos) << got;
        EXPECT_EQ(got.substr(arrow), " -> 456") << got;
        EXPECT_EQ(got.find_first_not_of("0123456789"), arrow) << got;
        EXPECT_EQ(got, h.reported);
    }
    // Every call ran the rule once, with its own numbers.
    std::string want;
    for (const std::string &c : expected)
        want += c.substr(0, c.find(' ')) + " 456\n";
    EXPECT_TRUE(wait_for([&] { return read_file(rig.dir + "/commands") == want; }))
        << read_file(rig.dir + "/commands");
    EXPECT_FALSE(file_exists(injected));
    EXPECT_EQ(rig.reported_repeats(), 0);
    for (const std::string &line : rig.monitor.syslog_lines())
        EXPECT_EQ(line.find("not a telephone number"), std::string::npos) << line;
    // A caller cannot make ringwatch-sip write messages either.
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:127.0.0.1:" + std::to_string(rig.sip_port) + "\n");
}

// Calls come from the registrar only: an INVITE sent straight to the
// contact from another host is refused with 403 and gives no line, and the
// refusal is said once for that host, however often it tries.
TEST_F(registered, an_invite_from_another_host_is_refused)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    std::string target = rig.contact_address();
    ASSERT_NE(target, "");
    for (int i = 0; i < 3; i++)
        EXPECT_NE(rig.sipp("call_cancel", {{"from_user", "0301999"}}, {"-i", "127.0.0.9"}, target), 0);
    EXPECT_EQ(rig.call({{"from_user", "0302888"}}), 0);   // through the registrar
    ASSERT_TRUE(wait_for([&] { return !rig.reported_calls().empty(); }));
    EXPECT_EQ(rig.reported_calls(), std::vector<std::string>{"0302888 -> 456"});
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: registered with sip:127.0.0.1:" + std::to_string(rig.sip_port) +
                                  "\nringwatch-sip: refused requests from 127.0.0.9: not the registrar "
                                  "(accept-from names others)\n");
}

}   // namespace
