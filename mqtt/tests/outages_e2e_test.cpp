// outages_e2e_test.cpp - the broker away: stopped, or its packets dropped.
// The monitor's handling of every call stays well under a second (timed by
// its query answer, which comes only once the call's exec rule has
// returned), the publisher warns once per outage however often it tries
// again, and once the broker is back the queued calls arrive, each once, in
// order. The queue on disk survives a restart of the publisher meanwhile;
// a full queue gives up its oldest calls, and says how many. A publisher
// that hangs, or is not running, costs the monitor no more than one away
// from the broker.
//
// The broker and the publisher run in a network namespace of the test's
// own (netns_mqtt.h), where its nftables count the publisher's connection
// attempts and can drop them; the monitor runs as usual.

#include "e2e_checks.h"
#include "netns_mqtt.h"

#include <iostream>

namespace {

constexpr int CALLS = 20;           // per measured set
constexpr double LIMIT_MS = 1000;   // the monitor's handling of one call

class mqtt_outages : public daemon_test {
protected:
    void SetUp() override
    {
        REQUIRE_MQTT_PEERS();
        std::string why = netns_mqtt_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

class mqtt_outage : public mqtt_outages, public ::testing::WithParamInterface<bool> {};   // true: packets dropped

// n calls to called, callers first, first + 1, ...; their times (a
// failure for a call the monitor did not answer for).
std::vector<double> timed_calls(mqtt_rig &rig, long first, const char *called, std::vector<std::string> *callers,
                                int n = CALLS)
{
    std::vector<double> ms;
    for (long c = first; c < first + n; c++) {
        double t = rig.call(std::to_string(c), called);
        EXPECT_GE(t, 0) << "no answer for the call from " << c;
        ms.push_back(t);
        if (callers)
            callers->push_back("0" + std::to_string(c));
    }
    return ms;
}

void report_figures(const std::string &what, const std::vector<double> &ms)
{
    std::cout << "query answer after a call, " << what << ": " << figures(ms) << "\n";
    ::testing::Test::RecordProperty(what, figures(ms));
}

// Broker, Home Assistant (a session the broker keeps across its restart),
// monitor and publisher in ns, the publisher connected.
bool start_in(mqtt_rig &rig, const netns_mqtt &ns, subscriber &ha)
{
    rig.broker.host = BROKER_ADDRESS;
    rig.broker.wrapper = ns.enter();
    rig.broker.persistence = true;
    rig.publisher_wrapper = ns.enter();
    return rig.broker.start() && ha.start() && rig.start_monitor() && rig.start_publisher(rig.settings())
           && rig.wait_connected(1);
}

TEST_P(mqtt_outage, costs_the_monitor_under_a_second_per_call_warns_once_and_sends_the_calls_once_in_order)
{
    const bool dropped = GetParam();
    netns_mqtt ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    mqtt_rig rig;
    subscriber ha(rig.broker, "ha", {rig.call_topic()}, true);
    ASSERT_TRUE(start_in(rig, ns, ha)) << rig.publisher_log();

    std::vector<std::string> sent;
    report_figures("no exec rule", timed_calls(rig, 301000, CALLED_PLAIN, nullptr));
    std::vector<double> up = timed_calls(rig, 302000, CALLED_MQTT, &sent);
    report_figures("broker up", up);
    EXPECT_LT(maximum(up), LIMIT_MS);
    ASSERT_TRUE(ha.wait_on(rig.call_topic(), CALLS)) << rig.publisher_log();

    ASSERT_TRUE(ns.watch_broker(rig.broker.port, dropped)) << ns.why;
    if (!dropped)
        rig.broker.stop();
    // Half of the calls before the publisher tries to connect again (dropped,
    // it first has to notice that its connection is gone), half while it tries.
    std::vector<double> away = timed_calls(rig, 303000, CALLED_MQTT, &sent, CALLS / 2);
    EXPECT_TRUE(wait_for([&] { return ns.attempts() >= 1; }, 30000)) << rig.publisher_log();
    std::vector<double> trying = timed_calls(rig, 303100, CALLED_MQTT, &sent, CALLS - CALLS / 2);
    away.insert(away.end(), trying.begin(), trying.end());
    report_figures(dropped ? "broker unreachable" : "broker down", away);
    EXPECT_LT(maximum(away), LIMIT_MS);
    EXPECT_TRUE(wait_for([&] { return ns.attempts() >= 2; }, 60000))
        << ns.attempts() << " attempts\n" << rig.publisher_log();
    std::vector<std::string> said = lines_of(rig.publisher_log());
    ASSERT_EQ(said.size(), 2u) << "one warning for the outage:\n" << rig.publisher_log();
    EXPECT_NE(said[1].find(std::string(BROKER_ADDRESS) + ":" + std::to_string(rig.broker.port)), std::string::npos)
        << said[1];

    if (dropped)
        ASSERT_TRUE(ns.stop_dropping()) << ns.why;
    else
        ASSERT_TRUE(rig.broker.start());
    ASSERT_TRUE(rig.wait_connected(2, 60000)) << rig.publisher_log();
    EXPECT_EQ(rig.log_count("(" + std::to_string(CALLS) + " queued calls to send)"), 1) << rig.publisher_log();
    // One more call: once it is there, nothing more comes for the others.
    ASSERT_GE(rig.call("309999"), 0);
    sent.push_back("0309999");
    EXPECT_TRUE(ha.wait([&](const std::vector<mqtt_message> &) {
        std::vector<std::string> got = callers_on(ha, rig.call_topic());
        return !got.empty() && got.back() == "0309999";
    }, 20000)) << ha.output();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), sent);
    EXPECT_EQ(lines_of(rig.publisher_log()).size(), 3u) << rig.publisher_log();
}

INSTANTIATE_TEST_SUITE_P(broker, mqtt_outage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "packets_dropped" : "stopped";
                         });

class mqtt_queue_kept : public mqtt_outages, public ::testing::WithParamInterface<int> {};   // how it ends

TEST_P(mqtt_queue_kept, over_a_restart_of_the_publisher_while_the_broker_is_away)
{
    netns_mqtt ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    mqtt_rig rig;
    subscriber ha(rig.broker, "ha", {rig.call_topic()}, true);
    ASSERT_TRUE(start_in(rig, ns, ha)) << rig.publisher_log();
    rig.broker.stop();
    std::vector<std::string> sent;
    for (const char *caller : {"3011", "3012", "3013"}) {
        ASSERT_GE(rig.call(caller), 0);
        sent.push_back("0" + std::string(caller));
    }
    // -call has handed them over; the publisher keeps them on disk.
    EXPECT_TRUE(wait_for([&] { return lines_of(read_file(rig.state + "/queue")).size() == 3; }))
        << read_file(rig.state + "/queue");
    EXPECT_EQ(rig.stop_publisher(GetParam()), GetParam() == SIGTERM ? 0 : 128 + GetParam()) << rig.publisher_log();
    ASSERT_TRUE(rig.start_publisher(rig.settings()));
    for (const char *caller : {"3014", "3015"}) {
        ASSERT_GE(rig.call(caller), 0);
        sent.push_back("0" + std::string(caller));
    }
    ASSERT_TRUE(rig.broker.start());
    ASSERT_TRUE(rig.wait_connected(2, 60000)) << rig.publisher_log();
    EXPECT_EQ(rig.log_count("(5 queued calls to send)"), 1) << rig.publisher_log();
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), sent.size(), 20000)) << ha.output();
    ASSERT_GE(rig.call("3016"), 0);
    sent.push_back("03016");
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), sent.size(), 20000)) << ha.output();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), sent);
}

INSTANTIATE_TEST_SUITE_P(stopped, mqtt_queue_kept, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == SIGTERM ? "by_sigterm" : "by_sigkill";
                         });

TEST_F(mqtt_outages, a_full_queue_drops_the_oldest_calls_and_says_how_many_once_the_broker_is_back)
{
    netns_mqtt ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    mqtt_rig rig;
    subscriber ha(rig.broker, "ha", {rig.call_topic()}, true);
    rig.broker.host = BROKER_ADDRESS;
    rig.broker.wrapper = rig.publisher_wrapper = ns.enter();
    rig.broker.persistence = true;
    ASSERT_TRUE(rig.broker.start() && ha.start() && rig.start_monitor()
                && rig.start_publisher(rig.settings("queue 3\n")) && rig.wait_connected(1))
        << rig.publisher_log();
    rig.broker.stop();
    for (const char *caller : {"3021", "3022", "3023", "3024", "3025"})
        ASSERT_GE(rig.call(caller), 0);
    ASSERT_TRUE(rig.broker.start());
    ASSERT_TRUE(rig.wait_connected(2, 60000)) << rig.publisher_log();
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), 3, 20000)) << ha.output();
    ASSERT_GE(rig.call("3026"), 0);
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), 4, 20000)) << ha.output();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), (std::vector<std::string> {"03023", "03024", "03025", "03026"}));
    EXPECT_EQ(rig.log_count("ringwatch-mqtt: 2 calls dropped while the broker was away"), 1) << rig.publisher_log();
}

class mqtt_publisher_away : public daemon_test {
protected:
    void SetUp() override { REQUIRE_MQTT_PEERS(); }
};

TEST_F(mqtt_publisher_away, a_hanging_or_missing_publisher_costs_the_monitor_no_more_and_a_stopped_one_catches_up)
{
    mqtt_rig rig;
    subscriber ha(rig.broker, "ha", {rig.call_topic()});
    ASSERT_TRUE(rig.broker.start() && ha.start() && rig.start_monitor() && rig.start_publisher(rig.settings())
                && rig.wait_connected(1))
        << rig.publisher_log();
    ASSERT_EQ(kill(rig.publisher.pid, SIGSTOP), 0);
    std::vector<std::string> sent;
    std::vector<double> hung = timed_calls(rig, 304000, CALLED_MQTT, &sent);
    report_figures("publisher stopped (SIGSTOP)", hung);
    EXPECT_LT(maximum(hung), LIMIT_MS);
    ASSERT_EQ(kill(rig.publisher.pid, SIGCONT), 0);
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), CALLS)) << rig.publisher_log();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), sent);

    EXPECT_EQ(rig.stop_publisher(), 0);
    double ms = rig.call("3049999");
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, LIMIT_MS);
    // The monitor's commands write to its standard error.
    EXPECT_TRUE(wait_for([&] {
        return rig.monitor.err().find("ringwatch-mqtt: the publisher is not running (" + rig.socket + ": ")
               != std::string::npos;
    })) << rig.monitor.err();
    EXPECT_NE(rig.monitor.err().find("call from 03049999 to 45 not published"), std::string::npos) << rig.monitor.err();
}

}   // namespace
