// messages_e2e_test.cpp - what Home Assistant gets from ringwatch-mqtt:
// the discovery messages, retained, with what its MQTT event and sensor
// platforms need; and for every call through the monitor exactly one state
// message, valid JSON for every caller, its time the monitor's local time
// with the offset. The publisher runs under a host name that has to be
// escaped in JSON and made safe in a topic.

#include "e2e_checks.h"

#include <map>

namespace {

// A host name with what a topic must not carry and JSON must escape (a
// quote, a backslash, a tab, a control character).
constexpr const char *ODD_HOST = "box\"1\\.home+#/x\ty\x01";

// A zone of our own (no tzdata needed) with a half-hour offset whose
// summer time (+02:30) holds on every day but the last hour of the year.
constexpr const char *ZONE = "RWT-1:30RWST,J1/0,J365/23";

class mqtt_messages : public daemon_test {
protected:
    void SetUp() override { REQUIRE_MQTT_PEERS(); }
};

// Where a discovery message says the availability is: availability_topic,
// or the first entry of an availability list.
std::string availability_of(const json_value &v)
{
    if (auto t = v.string_at("availability_topic"))
        return *t;
    const json_value *list = v.get("availability");
    if (list && list->kind == json_value::array && !list->items.empty())
        return list->items[0].string_at("topic").value_or("");
    return "";
}

bool has_string(const json_value *array, const std::string &s)
{
    if (!array || array->kind != json_value::array)
        return false;
    for (const json_value &item : array->items)
        if (item.kind == json_value::string && item.text == s)
            return true;
    return false;
}

// "2027/01/02 16:36:42" as ISO 8601 with the zone's offset on that day,
// as date(1) gives it.
std::string iso_time(const std::string &stamp, const std::string &dir)
{
    std::string day = stamp.substr(0, 10);
    for (char &c : day)
        c = c == '/' ? '-' : c;
    run_result r = run_program({"/usr/bin/env", std::string("TZ=") + ZONE, "date", "-d", day + " " + stamp.substr(11, 8),
                                "+%:z"},
                               dir);
    return day + "T" + stamp.substr(11, 8) + (r.out.empty() ? "?" : r.out.substr(0, r.out.size() - 1));
}

TEST_F(mqtt_messages, discovery_is_retained_and_gives_home_assistant_what_its_event_and_sensors_need)
{
    mqtt_rig rig;
    rig.in_uts_namespace(ODD_HOST);
    ASSERT_TRUE(rig.broker.start());
    const std::vector<std::string> topics = discovery_topics(rig);
    subscriber live(rig.broker, "ha-live", {"homeassistant/#"});
    ASSERT_TRUE(live.start());
    ASSERT_TRUE(rig.start_publisher(rig.settings()));
    ASSERT_TRUE(live.wait([&](const std::vector<mqtt_message> &) {
        for (const std::string &t : topics)
            if (live.on(t).empty())
                return false;
        return true;
    })) << live.output() << rig.publisher_log();

    // Home Assistant started later still finds them, and the status.
    subscriber late(rig.broker, "ha-late", {"homeassistant/#", rig.status_topic()});
    ASSERT_TRUE(late.start());
    ASSERT_TRUE(late.wait_on(rig.status_topic(), 1)) << late.output();
    std::map<std::string, json_value> config;
    for (const mqtt_message &m : late.messages()) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retained);
        if (m.topic == rig.status_topic()) {
            EXPECT_EQ(m.payload, "online");
        } else {
            EXPECT_EQ(m.qos, 1);
            config[m.topic] = payload_json(m);
        }
    }
    ASSERT_EQ(config.size(), 3u) << late.output();

    const std::string node = rig.node();
    const json_value &event = config[topics[0]];
    EXPECT_EQ(event.string_at("state_topic"), rig.call_topic());
    EXPECT_TRUE(has_string(event.get("event_types"), "incoming_call")) << late.output();
    EXPECT_EQ(event.string_at("unique_id"), "ringwatch_" + node + "_call");
    struct sensor {
        const json_value &v;
        const char *unique_id;
        const char *value_template;
    };
    for (const sensor &s : {sensor {config[topics[1]], "_last_caller", "{{ value_json.caller }}"},
                            sensor {config[topics[2]], "_last_called", "{{ value_json.called }}"}}) {
        SCOPED_TRACE(s.unique_id);
        EXPECT_EQ(s.v.string_at("state_topic"), rig.call_topic());
        EXPECT_EQ(s.v.string_at("value_template"), s.value_template);
        EXPECT_EQ(s.v.string_at("unique_id"), "ringwatch_" + node + s.unique_id);
    }
    for (const auto &c : config) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(availability_of(c.second), rig.status_topic());
        const json_value *device = c.second.get("device");
        ASSERT_TRUE(device && device->kind == json_value::object);
        EXPECT_TRUE(has_string(device->get("identifiers"), "ringwatch_" + node));
        EXPECT_EQ(device->string_at("name"), "ringwatch on " + rig.host);
    }

    // Killed, it leaves its will: Home Assistant shows it unavailable.
    rig.stop_publisher(SIGKILL);
    subscriber after(rig.broker, "ha-after", {rig.status_topic()});
    ASSERT_TRUE(after.start());
    EXPECT_TRUE(after.wait([&](const std::vector<mqtt_message> &m) { return !m.empty() && m[0].payload == "offline"; }))
        << after.output();
    for (const mqtt_message &m : after.messages())
        EXPECT_TRUE(m.retained) << m.payload;
}

struct caller_case {
    const char *name;
    std::string kernel;   // the number in the kernel's line
    std::string json;     // the "caller" Home Assistant gets
};

TEST_F(mqtt_messages, each_call_is_one_message_with_the_numbers_and_the_local_time_of_the_monitor)
{
    mqtt_rig rig;
    rig.in_uts_namespace(ODD_HOST);
    ASSERT_TRUE(rig.broker.start());
    subscriber ha(rig.broker, "ha", {rig.call_topic()});
    ASSERT_TRUE(ha.start());
    ASSERT_TRUE(rig.start_monitor(ZONE));
    ASSERT_TRUE(rig.start_publisher(rig.settings()));
    ASSERT_TRUE(rig.wait_connected(1)) << rig.publisher_log();

    const std::string longest(30, '7');   // 31 characters with the 0, the monitor's longest
    const std::vector<caller_case> cases = {
        {"national", "301234567", "0301234567"},
        {"withheld", "", ""},
        {"longest", longest, "0" + longest},
        // Last: once it is there, nothing more comes for the others.
        {"a last call", "309999", "0309999"},
    };
    std::vector<std::string> stamps;
    for (const caller_case &c : cases) {
        std::string answer;
        ASSERT_GE(rig.call(c.kernel, CALLED_MQTT, &answer), 0) << c.name << ": " << answer;
        stamps.push_back(answer.substr(0, 19));
    }
    ASSERT_TRUE(ha.wait_on(rig.call_topic(), cases.size())) << ha.output() << rig.publisher_log();
    std::vector<mqtt_message> got = ha.on(rig.call_topic());
    ASSERT_EQ(got.size(), cases.size()) << ha.output();
    for (std::size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(got[i].retained);
        EXPECT_EQ(got[i].qos, 1);
        json_value v = payload_json(got[i]);
        EXPECT_EQ(v.kind, json_value::object);
        EXPECT_EQ(v.string_at("event_type"), "incoming_call");
        EXPECT_EQ(v.string_at("caller"), cases[i].json);
        EXPECT_EQ(v.string_at("called"), CALLED_MQTT);
        EXPECT_EQ(v.string_at("time"), iso_time(stamps[i], rig.dir));
        EXPECT_EQ(v.string_at("host"), rig.host);
    }
    EXPECT_EQ(lines_of(rig.publisher_log()).size(), 1u) << rig.publisher_log();
}

}   // namespace
