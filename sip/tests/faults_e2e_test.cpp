// faults_e2e_test.cpp - registered mode when things go wrong: the registrar
// down, restarted, refusing the password, granting a short expiry; the
// monitor away for a while; a burst of calls.

#include "harness_sip.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

class faults : public daemon_test {
protected:
    void SetUp() override { REQUIRE_SIP_PEERS(false); }
};

std::string caller(int i)
{
    return "0301" + std::to_string(100000 + i);
}

std::string reported(int i)
{
    return caller(i) + " -> 456";
}

TEST_F(faults, registrar_down_at_start_is_registered_with_once_it_is_up)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_feed(rig.registered_config()));
    // Nothing listens on the registrar's port yet: its SIP socket open, the
    // feed is registering in vain.
    EXPECT_TRUE(wait_for([&] { return !rig.feed.running() || !inet_sockets(rig.feed.pid).empty(); }));
    ASSERT_TRUE(rig.feed.running()) << rig.feed_log();
    ASSERT_TRUE(rig.start_kamailio());
    ASSERT_TRUE(rig.wait_registered(1, 40000)) << rig.feed_log();
    EXPECT_EQ(rig.call({{"from_user", caller(1)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(1)}));
}

// kamailio keeps its locations in memory only: after a restart the account
// has no contact until ringwatch-sip registers again, at its next refresh
// (kamailio grants 4 s here).
TEST_F(faults, registrar_killed_and_started_again_gets_calls_once_it_is_back)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio(1, 4));
    ASSERT_TRUE(rig.start_feed(rig.registered_config()));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log();
    EXPECT_EQ(rig.call({{"from_user", caller(1)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(1)}));

    rig.stop_kamailio(SIGKILL);
    EXPECT_NE(rig.call({{"from_user", caller(2)}}, {"-timeout", "2s"}), 0);   // nobody answers
    ASSERT_TRUE(rig.start_kamailio(1, 4));
    ASSERT_TRUE(rig.wait_registered(1, 30000)) << rig.feed_log();
    for (int i = 3; i <= 5; i++)
        EXPECT_EQ(rig.call({{"from_user", caller(i)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(1), reported(3), reported(4), reported(5)}));
    EXPECT_TRUE(rig.feed.running());
}

TEST_F(faults, wrong_password_is_said_once_and_retried_with_back_off)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    ASSERT_TRUE(rig.start_feed(rig.registered_config(), "not-the-password"));
    ASSERT_TRUE(wait_for([&] { return rig.feed_log().find("failed") != std::string::npos; }))
        << rig.feed_log();
    // Each try is a REGISTER and its answer to the challenge; with back-off
    // from 2 s, doubling, there are 3 tries in the first 7 s (0, 2, 6 s). A
    // loop without back-off makes hundreds.
    EXPECT_FALSE(wait_for([&] { return rig.kamailio_count("REGISTER") > 8; }, 7000))
        << rig.kamailio_count("REGISTER") << " REGISTERs in 7 s";
    EXPECT_GE(rig.kamailio_count("REGISTER"), 4) << "no second try";
    EXPECT_TRUE(rig.contacts().empty());

    // One message, with the registrar's status line, however often it failed.
    std::string log = rig.feed_log();
    std::string head = "ringwatch-sip: registration with sip:127.0.0.1:" + std::to_string(rig.sip_port)
                     + " failed: 401 Unauthorized";
    EXPECT_EQ(log.compare(0, head.size(), head), 0) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find("not-the-password"), std::string::npos);
    EXPECT_EQ(log.find(TEST_PASSWORD), std::string::npos);
    EXPECT_TRUE(rig.feed.running());
}

TEST_F(faults, a_short_expiry_is_refreshed_before_it_ends)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio(1, 2));   // kamailio grants 2 s whatever is asked
    ASSERT_TRUE(rig.start_feed(rig.registered_config()));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log();
    // Three more refreshes within 8 s, and the contact never lapses meanwhile.
    int refreshed = rig.kamailio_count("registered");
    bool lapsed = false;
    EXPECT_TRUE(wait_for(
        [&] {
            lapsed = lapsed || rig.contacts().empty();
            return rig.kamailio_count("registered") >= refreshed + 3;
        },
        8000))
        << rig.kamailio_log();
    EXPECT_FALSE(lapsed);
    EXPECT_EQ(rig.call({{"from_user", caller(1)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(1)}));
}

// While the monitor is away, calls wait (in the pipe the holder keeps, or
// without a holder in ringwatch-sip's queue) and arrive in order, none twice.
class monitor_away : public faults, public ::testing::WithParamInterface<bool> {
};

TEST_P(monitor_away, calls_wait_and_arrive_in_order_once)
{
    sip_rig rig;
    rig.hold_fifo = GetParam();
    ASSERT_TRUE(rig.start_kamailio());
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_feed(rig.registered_config()));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log();
    ASSERT_TRUE(wait_listening(rig.monitor.port)) << rig.feed_log();
    EXPECT_EQ(rig.call({{"from_user", caller(1)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(1)}));

    rig.stop_monitor();
    for (int i = 2; i <= 6; i++)
        EXPECT_EQ(rig.call({{"from_user", caller(i)}}), 0);
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(wait_listening(rig.monitor.port)) << rig.feed_log();
    // A restarted monitor reports afresh; the last call shows that nothing
    // else was still on its way.
    EXPECT_EQ(rig.call({{"from_user", caller(7)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(2), reported(3), reported(4), reported(5), reported(6), reported(7)}));
    EXPECT_TRUE(rig.feed.running());
    EXPECT_EQ(rig.feed_log().find("dropped"), std::string::npos) << rig.feed_log();
}

INSTANTIATE_TEST_SUITE_P(fifo, monitor_away, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "held_by_the_holder" : "without_holder";
                         });

// Without a holder the monitor's open of its FIFO returns only once a
// writer opens it: ringwatch-sip opens it as it starts, so the monitor
// serves its port before any call (and here before any registration: the
// registrar is not there).
TEST_F(faults, without_a_holder_the_monitor_serves_queries_before_the_first_call)
{
    sip_rig rig;
    rig.hold_fifo = false;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_feed(rig.registered_config()));
    ASSERT_TRUE(rig.monitor.wait_listening()) << "the monitor still waits in its open of the FIFO\n"
                                              << rig.feed_log();
    query_result q = query(rig.monitor.port);
    EXPECT_TRUE(q.connected);
    EXPECT_TRUE(q.closed);
    EXPECT_EQ(q.data, "");
    EXPECT_TRUE(rig.feed.running()) << rig.feed_log();
    EXPECT_TRUE(rig.reported_calls().empty());
}

TEST_F(faults, a_burst_of_calls_gives_every_call_once)
{
    constexpr int CALLS = 100;
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    // 100 calls at 200 per second, up to 100 ringing at once, each from
    // its own number (0301 and sipp's call number 1, 2, ...).
    EXPECT_EQ(rig.sipp("numbered_calls", {{"from_user", "0301"}},
                       {"-m", std::to_string(CALLS), "-r", "200", "-l", "100"}, "", 30000),
              0);
    std::vector<std::string> expected;
    for (int i = 1; i <= CALLS; i++)
        expected.push_back("0301" + std::to_string(i) + " -> 456");
    ASSERT_TRUE(wait_for([&] { return rig.reported_calls().size() >= expected.size(); }, SIP_WAIT_MS));
    std::vector<std::string> got = rig.reported_calls();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rig.reported_repeats(), 0);
}

}   // namespace

namespace {

// The un-REGISTERs (expiry 0) kamailio has seen.
int unregisters(const sip_rig &rig)
{
    std::istringstream in(rig.kamailio_log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find("rwtest: REGISTER ") != std::string::npos
            && (line.find(";expires=0") != std::string::npos || line.find(" expires 0 ") != std::string::npos))
            n++;
    return n;
}

// An outage in which the registrar refuses the binding (here: a registrar
// that came back wanting another password): the attempts that fail send no
// un-REGISTER that could undo the binding made once it is back, and calls
// arrive again.
TEST_F(faults, after_a_refusing_registrar_the_binding_holds_and_no_unregister_follows)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio(1, 4));
    ASSERT_TRUE(rig.start_feed(rig.registered_config()));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log();

    rig.stop_kamailio(SIGKILL);
    rig.kamailio_password = "another-password";
    ASSERT_TRUE(rig.start_kamailio(1, 4));
    ASSERT_TRUE(wait_for([&] { return rig.feed_log().find(" failed: ") != std::string::npos; }, 20000))
        << rig.feed_log();
    rig.stop_kamailio(SIGKILL);
    rig.kamailio_password = TEST_PASSWORD;
    ASSERT_TRUE(rig.start_kamailio(1, 4));
    ASSERT_TRUE(rig.wait_registered(1, 20000)) << rig.feed_log();
    EXPECT_EQ(rig.call({{"from_user", caller(1)}}), 0);
    EXPECT_TRUE(rig.wait_calls({reported(1)}));
    // Two refreshes later the binding still holds.
    int refreshed = rig.kamailio_count("registered");
    EXPECT_TRUE(wait_for([&] { return rig.kamailio_count("registered") >= refreshed + 2; }, 10000));
    EXPECT_FALSE(rig.contacts().empty());
    EXPECT_EQ(unregisters(rig), 0) << rig.kamailio_log();
    EXPECT_TRUE(rig.feed.running());
}

// Over TCP the registrar reaches us through our connection only: when it
// is lost (the registrar restarted), ringwatch-sip registers again at once,
// not at its next refresh (54 s away here).
TEST_F(faults, over_tcp_a_restarted_registrar_is_registered_with_again_within_seconds)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_kamailio());
    ASSERT_TRUE(rig.start_feed(rig.registered_config("transport tcp\nring-timeout 1\n")));
    ASSERT_TRUE(rig.wait_registered(1)) << rig.feed_log();
    for (int restart = 1; restart <= 2; restart++) {
        rig.stop_kamailio(SIGKILL);
        ASSERT_TRUE(rig.start_kamailio());
        // At once when the connection is lost, then on the back-off (2, 4,
        // 8 s) while kamailio is still starting.
        ASSERT_TRUE(rig.wait_registered(1, 15000)) << "restart " << restart << ":\n" << rig.feed_log();
        EXPECT_EQ(rig.sipp("call_unanswered", {{"from_user", caller(restart)}}), 0);
    }
    EXPECT_TRUE(rig.wait_calls({reported(1), reported(2)}));
}

// A proxy's 407 and then the registrar's 401 (two realms), and then a 401
// whose nonce went stale: each is answered, and the registration holds.
TEST_F(faults, two_realms_and_a_stale_nonce_register)
{
    sip_rig rig;
    ASSERT_TRUE(rig.start_monitor());
    int port = free_sip_port();
    ASSERT_TRUE(rig.start_uas("registrar_realms", port, "u1", {"-m", "1"}));
    std::string config = rig.registered_config();
    std::string kam = "registrar sip:127.0.0.1:" + std::to_string(rig.sip_port);
    config.replace(config.find(kam), kam.size(), "registrar sip:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(rig.start_feed(config));
    EXPECT_EQ(rig.last_uas().wait_exit(SIP_WAIT_MS), 0) << "sipp's registrar saw other REGISTERs";
    EXPECT_TRUE(wait_for([&] { return rig.feed_log().find("registered with") != std::string::npos; }))
        << rig.feed_log();
    EXPECT_EQ(rig.feed_log().find("failed"), std::string::npos) << rig.feed_log();
}

// As many calls ringing at once as calls remembered: 100 at once all get
// their 180 (and their line).
TEST_F(faults, a_hundred_calls_ringing_at_once_all_ring)
{
    constexpr int CALLS = 100;
    sip_rig rig;
    ASSERT_TRUE(rig.start_registered());
    // All started within half a second, each ringing 3 s before its CANCEL.
    EXPECT_EQ(rig.sipp("held_calls", {{"from_user", "0302"}},
                       {"-m", std::to_string(CALLS), "-r", "200", "-l", std::to_string(CALLS), "-d", "3000"}, "",
                       30000),
              0);
    EXPECT_TRUE(wait_for([&] { return rig.reported_calls().size() >= CALLS; }));
    EXPECT_EQ(rig.reported_calls().size(), static_cast<std::size_t>(CALLS));
}

// The table of ringing calls full (1024, as many as calls remembered):
// one call more is answered 480 at once, without ringing, and still gives
// its line.
TEST_F(faults, the_call_beyond_a_full_ringing_table_gets_480_and_its_line)
{
    constexpr int CALLS = 1024;
    sip_rig rig;
    rig.kamailio_shm_mb = 64;   // its transactions for 1025 calls at once
    ASSERT_TRUE(rig.start_registered());
    // Each rings 20 s before its CANCEL (kamailio gives a ringing call 30 s).
    child_process held;
    ASSERT_TRUE(rig.start_sipp(held, "held_calls", {{"from_user", "0302"}},
                               {"-m", std::to_string(CALLS), "-r", "500", "-l", std::to_string(CALLS), "-d",
                                "20000"}));
    // A line is written as its call starts to ring: all of them ring now.
    ASSERT_TRUE(wait_for([&] { return rig.reported_calls().size() >= CALLS || !held.running(); }, 20000))
        << rig.reported_calls().size() << " calls reported\n" << rig.feed_log();
    ASSERT_TRUE(held.running());
    EXPECT_EQ(rig.sipp("call_refused", {{"from_user", "0303999"}}), 0) << "not a 480 without a 180";
    EXPECT_TRUE(wait_for([&] { return rig.reported_calls().size() > CALLS; }));
    std::vector<std::string> calls = rig.reported_calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(CALLS + 1));
    EXPECT_EQ(calls.back(), "0303999 -> 456");
    // Every held call rang until its CANCEL.
    EXPECT_EQ(held.wait_exit(40000), 0);
}

// A registrar played by the test on a UDP socket of its own. It answers the
// REGISTER of each attempt (a new CSeq) with the status line answer(n)
// gives for the n-th attempt ("403 Forbidden", "200 OK": then a binding of
// 2 s), the retransmissions of one again, and notes when the first REGISTER
// of each attempt arrived.
class test_registrar {
public:
    udp_peer socket {"127.0.0.1"};
    std::vector<double> arrivals;

    // ringwatch-sip's configuration for rig with this registrar instead of kamailio.
    std::string config(const sip_rig &rig) const
    {
        std::string c = rig.registered_config();
        std::string kam = "registrar sip:127.0.0.1:" + std::to_string(rig.sip_port);
        return c.replace(c.find(kam), kam.size(), "registrar sip:127.0.0.1:" + std::to_string(socket.port));
    }

    // Serves until n attempts have come; false if they have not within timeout_ms.
    bool serve(std::size_t n, const std::function<std::string(std::size_t)> &answer, int timeout_ms)
    {
        steady::time_point deadline = deadline_after(timeout_ms);
        std::string last_cseq;
        while (arrivals.size() < n) {
            int left = ms_left(deadline);
            if (left == 0)
                return false;
            double arrived = 0;
            std::string request = socket.receive(left, &arrived);
            if (request.rfind("REGISTER ", 0) != 0)
                continue;   // keep-alives
            std::string cseq = header(request, "CSeq");
            if (cseq != last_cseq) {
                arrivals.push_back(arrived);
                last_cseq = cseq;
            }
            reply(request, answer(arrivals.size()));
        }
        return true;
    }

private:
    static std::string header(const std::string &msg, const std::string &name)
    {
        std::size_t at = msg.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        at += name.size() + 4;
        return msg.substr(at, msg.find("\r\n", at) - at);
    }

    void reply(const std::string &request, const std::string &status)
    {
        std::string via = header(request, "Via");
        std::string sent_by = via.substr(via.find(' ') + 1);
        sent_by = sent_by.substr(0, sent_by.find(';'));
        std::string text = "SIP/2.0 " + status + "\nVia: " + via + "\nFrom: " + header(request, "From")
                         + "\nTo: " + header(request, "To") + ";tag=test-registrar\nCall-ID: "
                         + header(request, "Call-ID") + "\nCSeq: " + header(request, "CSeq") + "\n";
        if (status.rfind("200 ", 0) == 0) {
            std::string contact = header(request, "Contact");
            text += "Contact: " + contact.substr(0, contact.find('>') + 1) + ";expires=2\nExpires: 2\n";
        }
        EXPECT_TRUE(socket.send(text + "Content-Length: 0\n\n", sent_by)) << sent_by;
    }
};

// Each interval between attempts against the seconds the back-off gives
// (0: not checked). The kernel's arrival times of the REGISTERs make an
// interval exact, but a loaded machine may run ringwatch-sip's timer late
// (by up to 1.5 s and 2 % here), never early: an interval of twice the
// expected one, or a bound of 128 s instead of 120, is seen.
void expect_intervals(const std::vector<double> &arrivals, const std::vector<double> &seconds)
{
    std::string got;
    for (std::size_t i = 1; i < arrivals.size(); i++) {
        char s[32];
        std::snprintf(s, sizeof s, " %.2f", arrivals[i] - arrivals[i - 1]);
        got += s;
    }
    ASSERT_EQ(arrivals.size(), seconds.size() + 1) << "intervals (s):" << got;
    for (std::size_t i = 0; i < seconds.size(); i++) {
        if (seconds[i] == 0)
            continue;
        double interval = arrivals[i + 1] - arrivals[i];
        EXPECT_GE(interval, seconds[i] - 0.1) << "before attempt " << i + 2 << "; intervals (s):" << got;
        EXPECT_LE(interval, seconds[i] * 1.02 + 1.5) << "before attempt " << i + 2 << "; intervals (s):" << got;
    }
}

// The back-off starts afresh once a registration has succeeded: a refused
// refresh after three refusals is retried after 2 s, then 4 s.
TEST_F(faults, after_a_registration_the_next_outage_backs_off_from_2_s_again)
{
    sip_rig rig;
    test_registrar registrar;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_feed(registrar.config(rig)));
    // Attempts 1 to 3 refused (2, 4 and 8 s apart), 4 registered for 2 s
    // (its refresh, 5, follows after 1 s), 5 and on refused.
    EXPECT_TRUE(registrar.serve(7, [](std::size_t n) { return n == 4 ? "200 OK" : "403 Forbidden"; }, 40000))
        << registrar.arrivals.size() << " attempts\n" << rig.feed_log();
    expect_intervals(registrar.arrivals, {2, 4, 8, 0, 2, 4});
    EXPECT_NE(rig.feed_log().find("registered with"), std::string::npos) << rig.feed_log();
}

// Long: some six minutes (ctest label long).
class faults_long : public faults {
};

// A registrar that refuses every attempt: retried after 2 s, doubling up
// to 120 s, and then every 120 s.
TEST_F(faults_long, a_refusing_registrar_is_retried_on_a_back_off_doubling_up_to_120_s)
{
    const std::vector<double> intervals = {2, 4, 8, 16, 32, 64, 120, 120};
    double total = 0;
    for (double s : intervals)
        total += s;
    sip_rig rig;
    test_registrar registrar;
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_feed(registrar.config(rig)));
    EXPECT_TRUE(registrar.serve(intervals.size() + 1, [](std::size_t) { return "403 Forbidden"; },
                                static_cast<int>(total * 1100) + 30000))
        << registrar.arrivals.size() << " attempts\n" << rig.feed_log();
    expect_intervals(registrar.arrivals, intervals);
    EXPECT_TRUE(rig.feed.running());
}

}   // namespace
