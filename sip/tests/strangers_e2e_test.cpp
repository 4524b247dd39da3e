// strangers_e2e_test.cpp - registered mode against peers that are not its
// registrar, with datagrams written by hand: a forged answer to REGISTER,
// a stranger's INVITE, malformed datagrams, answers to nothing. None of
// them gives a call line, a burst of answers or a flood of messages.

#include "harness_sip.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

class strangers : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(false); }
};

std::string invite_from(const udp_peer &p, const std::string &target, const std::string &call_id)
{
    return "INVITE sip:" + std::string(TEST_DIALLED) + "@" + target + " SIP/2.0\n"
           "Via: SIP/2.0/UDP " + p.host + ":" + std::to_string(p.port) + ";branch=z9hG4bK-" + call_id + "\n"
           "From: <sip:0307777@" + p.host + ">;tag=f-" + call_id + "\n"
           "To: <sip:" + std::string(TEST_DIALLED) + "@" + target + ">\n"
           "Call-ID: " + call_id + "\n"
           "CSeq: 1 INVITE\n"
           "Contact: <sip:caller@" + p.host + ":" + std::to_string(p.port) + ">\n"
           "Max-Forwards: 70\n"
           "Content-Length: 0\n\n";
}

std::string status_line(const std::string &datagram)
{
    return datagram.substr(0, datagram.find('\r'));
}

// ringwatch-sip's standard error but its "registered with" line.
std::vector<std::string> other_messages(const std::string &log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find(": registered with ") == std::string::npos)
            lines.push_back(line);
    return lines;
}

// A forged "200 OK" to a REGISTER makes nobody the registrar, and the
// stranger's INVITE draws one 403, sent once (no transaction that repeats
// it towards a source that may be spoofed), and no call line.
TEST_F(strangers, a_forged_register_answer_trusts_nobody_and_a_refusal_is_sent_once)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    std::string target = rig.contact_address();
    ASSERT_NE(target, "");
    udp_peer forger("127.0.0.7");
    ASSERT_TRUE(forger.send("SIP/2.0 200 OK\n"
                            "Via: SIP/2.0/UDP " + target + ";branch=z9hG4bKforged\n"
                            "From: <sip:" + std::string(TEST_ACCOUNT) + "@127.0.0.1>;tag=forged\n"
                            "To: <sip:" + std::string(TEST_ACCOUNT) + "@127.0.0.1>;tag=forged2\n"
                            "Call-ID: forged-register\n"
                            "CSeq: 1 REGISTER\n"
                            "Contact: <sip:" + std::string(TEST_ACCOUNT) + "@" + target + ">;expires=600\n"
                            "Content-Length: 0\n\n", target));
    ASSERT_TRUE(forger.send(invite_from(forger, target, "forged-call"), target));
    std::string answer = forger.receive();
    EXPECT_EQ(status_line(answer), "SIP/2.0 403 Forbidden") << answer;
    // An INVITE's final answer in a transaction comes again after 0.5 s
    // and 1.5 s: nothing may come in that window.
    std::string again = forger.receive(2500);
    EXPECT_EQ(again, "") << "a second answer to one INVITE";

    EXPECT_EQ(rig.call({{"from_user", "0302888"}}), 0);   // through the registrar
    ASSERT_TRUE(wait_for([&] { return !rig.reported_calls().empty(); })) << rig.feed_log();
    EXPECT_EQ(rig.reported_calls(), std::vector<std::string>{"0302888 -> 456"});
}

// Malformed datagrams and answers to nothing, from two strangers: libre
// says nothing of them on standard error, and ringwatch-sip at most one
// line per sender.
TEST_F(strangers, bad_datagrams_give_at_most_one_message_per_sender)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    std::string target = rig.contact_address();
    ASSERT_NE(target, "");
    const std::vector<std::string> junk = {
        "this is not SIP at all\n\n",
        "INVITE\n\n",
        "SIP/2.0 200\nVia: nonsense\n\n",
        std::string(600, 'x'),
        "SIP/2.0 200 OK\nVia: SIP/2.0/UDP " + target + ";branch=z9hG4bKnothing\nFrom: <sip:a@b>;tag=1\n"
        "To: <sip:a@b>;tag=2\nCall-ID: nothing-of-ours\nCSeq: 7 INVITE\nContent-Length: 0\n\n",
        "SIP/2.0 486 Busy Here\nVia: SIP/2.0/UDP " + target + ";branch=z9hG4bKnothing2\nFrom: <sip:a@b>;tag=1\n"
        "To: <sip:a@b>;tag=2\nCall-ID: nothing-of-ours-2\nCSeq: 8 REGISTER\nContent-Length: 0\n\n",
    };
    udp_peer a("127.0.0.8"), b("127.0.0.9");
    for (int round = 0; round < 3; round++)
        for (const std::string &j : junk) {
            ASSERT_TRUE(a.send(j, target));
            ASSERT_TRUE(b.send(j, target));
        }
    // The INVITEs' answers come after everything before them was read.
    ASSERT_TRUE(a.send(invite_from(a, target, "after-junk-a"), target));
    ASSERT_TRUE(b.send(invite_from(b, target, "after-junk-b"), target));
    EXPECT_EQ(status_line(a.receive()), "SIP/2.0 403 Forbidden");
    EXPECT_EQ(status_line(b.receive()), "SIP/2.0 403 Forbidden");
    // A 403 in a transaction would come again after 0.5 s and 1.5 s.
    EXPECT_EQ(a.receive(2500), "") << "a second answer to one INVITE";

    std::vector<std::string> said = other_messages(rig.feed_log());
    for (const std::string &line : said)
        EXPECT_EQ(line.rfind("ringwatch-sip: ", 0), 0u) << "not ringwatch-sip's own: " << line;
    EXPECT_LE(std::count_if(said.begin(), said.end(),
                            [](const std::string &l) { return l.find("127.0.0.8") != std::string::npos; }),
              1);
    EXPECT_LE(std::count_if(said.begin(), said.end(),
                            [](const std::string &l) { return l.find("127.0.0.9") != std::string::npos; }),
              1);
    EXPECT_LE(said.size(), 2u) << rig.feed_log();
    EXPECT_TRUE(rig.feed.running());
}

// A listen address that cannot be bound ends the start with one message
// (under the ASan build, a leak would add its report here).
TEST_F(strangers, a_listen_address_that_cannot_be_bound_gives_one_message_and_frees_everything)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    std::string config = rig.registered_config();
    config.replace(config.find("listen 127.0.0.1:0"), std::string("listen 127.0.0.1:0").size(),
                   "listen 192.0.2.55:5060");
    ASSERT_TRUE(rig.start_feed(config));
    EXPECT_EQ(rig.feed.wait_exit(SIP_WAIT_MS), 1);
    EXPECT_EQ(rig.feed_log(), "ringwatch-sip: cannot listen on 192.0.2.55:5060 (udp): Cannot assign requested address\n");
}

}   // namespace
