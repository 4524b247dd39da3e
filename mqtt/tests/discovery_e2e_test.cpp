// discovery_e2e_test.cpp - Home Assistant's discovery follows the settings
// and the broker: moved (the old topics emptied) when discovery-prefix
// changes, removed with `discovery no`, sent again when a broker without
// persistence comes back and when Home Assistant says it is online.

#include "e2e_checks.h"

namespace {

class mqtt_discovery : public daemon_test {
protected:
    void SetUp() override { REQUIRE_MQTT_PEERS(); }
};

// Whether every topic has at least n messages with a payload (config) or,
// with removed, at least n empty ones.
bool each_has(const subscriber &s, const std::vector<std::string> &topics, std::size_t n, bool removed = false)
{
    for (const std::string &t : topics) {
        std::size_t k = 0;
        for (const mqtt_message &m : s.on(t))
            k += m.payload.empty() == removed;
        if (k < n)
            return false;
    }
    return true;
}

// What a Home Assistant that subscribes now finds retained under prefix:
// the topics with a config, in order. The status (subscribed last) comes
// after every retained message of the first subscription.
std::vector<std::string> retained_under(mqtt_rig &rig, const std::string &prefix, const std::string &name)
{
    subscriber late(rig.broker, name, {prefix + "/#", rig.status_topic()});
    if (!late.start() || !late.wait_on(rig.status_topic(), 1)) {
        ADD_FAILURE() << "no status for " << name << ": " << late.output();
        return {};
    }
    std::vector<std::string> topics;
    for (const mqtt_message &m : late.messages())
        if (m.topic != rig.status_topic()) {
            EXPECT_TRUE(m.retained) << m.topic;
            topics.push_back(m.topic);
        }
    return topics;
}

TEST_F(mqtt_discovery, moves_with_the_prefix_and_is_removed_when_turned_off)
{
    mqtt_rig rig;
    ASSERT_TRUE(rig.broker.start());
    subscriber ha(rig.broker, "ha", {"homeassistant/#", "other/#"});
    ASSERT_TRUE(ha.start());
    const std::vector<std::string> first = discovery_topics(rig), moved = discovery_topics(rig, "other");
    ASSERT_TRUE(rig.start_publisher(rig.settings()));
    ASSERT_TRUE(ha.wait([&](auto &) { return each_has(ha, first, 1); })) << ha.output();
    EXPECT_EQ(retained_under(rig, "homeassistant", "ha-1"), first);

    rig.stop_publisher();
    ASSERT_TRUE(rig.start_publisher(rig.settings("discovery-prefix other\n")));
    ASSERT_TRUE(ha.wait([&](auto &) { return each_has(ha, first, 1, true) && each_has(ha, moved, 1); }))
        << ha.output();
    EXPECT_EQ(retained_under(rig, "homeassistant", "ha-2"), std::vector<std::string> {});
    EXPECT_EQ(retained_under(rig, "other", "ha-3"), moved);

    rig.stop_publisher();
    ASSERT_TRUE(rig.start_publisher(rig.settings("discovery-prefix other\ndiscovery no\n")));
    ASSERT_TRUE(ha.wait([&](auto &) { return each_has(ha, moved, 1, true); })) << ha.output();
    EXPECT_EQ(retained_under(rig, "other", "ha-4"), std::vector<std::string> {});
    // Nothing was sent again under the first prefix.
    for (const std::string &t : first)
        EXPECT_EQ(ha.on(t).size(), 2u) << ha.output();
}

TEST_F(mqtt_discovery, is_sent_again_to_a_broker_that_lost_it_and_when_home_assistant_comes_online)
{
    mqtt_rig rig;
    ASSERT_TRUE(rig.broker.start());
    const std::vector<std::string> topics = discovery_topics(rig);
    subscriber first(rig.broker, "ha-first", {"homeassistant/#"});
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(rig.start_publisher(rig.settings()));
    ASSERT_TRUE(first.wait([&](auto &) { return each_has(first, topics, 1); })) << first.output();
    EXPECT_EQ(retained_under(rig, "homeassistant", "ha-1"), topics);
    first.stop();

    // Without persistence the broker forgets every retained message.
    rig.broker.stop();
    ASSERT_TRUE(rig.broker.start());
    ASSERT_TRUE(rig.wait_connected(2, 20000)) << rig.publisher_log();
    subscriber ha(rig.broker, "ha", {"homeassistant/#"});
    ASSERT_TRUE(ha.start());
    ASSERT_TRUE(ha.wait([&](auto &) { return each_has(ha, topics, 1); })) << ha.output();
    EXPECT_EQ(retained_under(rig, "homeassistant", "ha-2"), topics);

    ASSERT_TRUE(rig.broker.publish("homeassistant/status", "online"));
    EXPECT_TRUE(ha.wait([&](auto &) { return each_has(ha, topics, 2); })) << ha.output();
    for (const std::string &t : topics) {
        std::vector<mqtt_message> got = ha.on(t);
        ASSERT_EQ(got.size(), 2u) << t;
        EXPECT_EQ(got[1].payload, got[0].payload) << t;
    }
}

}   // namespace
