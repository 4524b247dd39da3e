// lines_e2e_test.cpp - more than one line, as a household with two
// providers runs it: two ringwatch-sip processes, each with its own
// configuration, password file and number table, registered at two
// kamailios of their own, both writing into the one FIFO of one monitor.

#include "harness_sip.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

class lines : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(false); }
};

// The second provider's account, its password and the number the monitor
// knows it by.
constexpr const char *WORK_ACCOUNT = "4940555666";
constexpr const char *WORK_PASSWORD = "rw-work-secret";
constexpr const char *WORK_LOCAL = "666";

// The second line's configuration: its own registrar, account, password
// file and number table; the first line's FIFO.
std::string work_config(const sip_rig &work)
{
    return "mode registered\n"
           "registrar sip:127.0.0.1:" + std::to_string(work.sip_port) + "\n"
           "account sip:" + WORK_ACCOUNT + "@127.0.0.1\n"
           "password-file " + work.dir + "/password\n"
           "transport udp\n"
           "listen 127.0.0.1:0\n"
           "expiry 60\n"
           "country-code 49\n"
           "number +" + WORK_ACCOUNT + " " + WORK_LOCAL + "\n"
           "fifo " + work.fifo + "\n";
}

// 50 calls to each line, all started within half a second and ringing 2 s
// each, so that calls to both lines ring at once and both feeds write into
// the FIFO at the same time. Every caller is its own (0301N at home, 0402N
// at work): each call is one report, with its own line's called number.
TEST_F(lines, calls_to_two_lines_at_once_each_give_their_own_called_number_once)
{
    constexpr int CALLS = 50;   // per line
    sip_rig home;               // the monitor, the first provider and its line
    sip_rig work;               // the second provider and its line, into home's FIFO
    work.fifo = home.fifo;
    work.kamailio_account = WORK_ACCOUNT;
    work.kamailio_password = WORK_PASSWORD;
    ASSERT_TRUE(home.start_monitor());
    ASSERT_TRUE(home.start_kamailio());
    ASSERT_TRUE(work.start_kamailio());
    ASSERT_TRUE(home.start_feed(home.registered_config()));
    ASSERT_TRUE(work.start_feed(work_config(work), WORK_PASSWORD));
    ASSERT_TRUE(home.wait_registered(1)) << home.feed_log();
    ASSERT_TRUE(work.wait_registered(1)) << work.feed_log();

    const std::vector<std::string> burst = {"-m", std::to_string(CALLS), "-r", "100", "-l", std::to_string(CALLS),
                                            "-d", "2000"};
    child_process to_home, to_work;
    ASSERT_TRUE(home.start_sipp(to_home, "held_calls", {{"from_user", "0301"}}, burst));
    ASSERT_TRUE(work.start_sipp(to_work, "held_calls", {{"from_user", "0402"}, {"to_user", std::string("+") + WORK_ACCOUNT}},
                                burst));
    EXPECT_EQ(to_home.wait_exit(30000), 0) << "calls to the first line";
    EXPECT_EQ(to_work.wait_exit(30000), 0) << "calls to the second line";

    std::vector<std::string> expected;
    for (int i = 1; i <= CALLS; i++) {
        expected.push_back("0301" + std::to_string(i) + " -> " + TEST_LOCAL);
        expected.push_back("0402" + std::to_string(i) + " -> " + WORK_LOCAL);
    }
    EXPECT_TRUE(wait_for([&] { return home.reported_calls().size() >= expected.size(); }, SIP_WAIT_MS));
    std::vector<std::string> got = home.reported_calls();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(home.reported_repeats(), 0);
    EXPECT_TRUE(home.feed.running()) << home.feed_log();
    EXPECT_TRUE(work.feed.running()) << work.feed_log();
}

}   // namespace
