// discovery_test.cpp - Home Assistant's config messages, and the removal
// of those published under an earlier prefix or host.
#include "discovery.h"

#include "command.h"

#include <gtest/gtest.h>

namespace {

// The host "box.home" shows the two forms side by side: topics and ids carry box_home with the dot
// replaced, while the device name keeps the host as it was given.
TEST(discovery, configs)
{
    topic_names t = make_topic_names("ringwatch", "box.home");
    EXPECT_EQ(t.node, "box_home");
    EXPECT_EQ(t.call, "ringwatch/box_home/call");
    EXPECT_EQ(t.status, "ringwatch/box_home/status");
    std::vector<retained_message> c = discovery_configs("homeassistant", t);
    // Fatal, because the checks below index c[0] to c[2].
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].topic, "homeassistant/event/box_home/call/config");
    EXPECT_EQ(c[1].topic, "homeassistant/sensor/box_home/last_caller/config");
    EXPECT_EQ(c[2].topic, "homeassistant/sensor/box_home/last_called/config");
    // This block is matched as one exact text, so the order and spacing of its members count. All
    // three messages must carry it unchanged, since Home Assistant groups entities into a device
    // by its identifiers.
    const std::string device = "\"device\":{\"identifiers\":[\"ringwatch_box_home\"],\"name\":\"ringwatch on box.home\","
                               "\"model\":\"ringwatch\",\"sw_version\":\"" RINGWATCH_VERSION "\"}";
    // Each part is searched for on its own, so members may be added or reordered without breaking
    // the test.
    for (const char *part : {"\"name\":\"Incoming call\"", "\"unique_id\":\"ringwatch_box_home_call\"",
                             "\"state_topic\":\"ringwatch/box_home/call\"", "\"event_types\":[\"incoming_call\"]",
                             "\"availability_topic\":\"ringwatch/box_home/status\""})
        EXPECT_NE(c[0].payload.find(part), std::string::npos) << part << " in " << c[0].payload;
    for (const char *part : {"\"name\":\"Last caller\"", "\"unique_id\":\"ringwatch_box_home_last_caller\"",
                             "\"value_template\":\"{{ value_json.caller }}\"",
                             "\"json_attributes_topic\":\"ringwatch/box_home/call\""})
        EXPECT_NE(c[1].payload.find(part), std::string::npos) << part << " in " << c[1].payload;
    for (const char *part : {"\"name\":\"Last called number\"", "\"value_template\":\"{{ value_json.called }}\""})
        EXPECT_NE(c[2].payload.find(part), std::string::npos) << part << " in " << c[2].payload;
    for (const retained_message &m : c)
        EXPECT_NE(m.payload.find(device), std::string::npos) << m.payload;
}

// The file written by discovery_record is the memory that discovery_removals compares the current
// settings with. The loop never records again, so each case is judged against the same
// "homeassistant box".
TEST(discovery, removals_after_a_change)
{
    temp_dir dir;
    EXPECT_TRUE(discovery_removals(dir.path, true, "homeassistant", "box").empty());   // nothing published yet
    discovery_record(dir.path, true, "homeassistant", "box");
    EXPECT_EQ(read_text(dir / "discovery"), "homeassistant box\n");
    struct removal_case {
        bool discovery;
        const char *prefix, *node;
        // Either nothing or all three config topics, as one prefix and node stand for the whole
        // set.
        std::size_t removed;
    } cases[] = {
        {true, "homeassistant", "box", 0},
        {false, "homeassistant", "box", 3},
        {true, "ha", "box", 3},
        {true, "homeassistant", "newbox", 3},
    };
    for (const removal_case &c : cases) {
        std::vector<retained_message> r = discovery_removals(dir.path, c.discovery, c.prefix, c.node);
        ASSERT_EQ(r.size(), c.removed) << c.discovery << " " << c.prefix << " " << c.node;
        for (const retained_message &m : r) {
            // Removals must go to the recorded place, not the new one: for {"ha", "box"} the
            // topics still start with the 14 characters "homeassistant/".
            EXPECT_EQ(m.topic.compare(0, 14, "homeassistant/"), 0) << m.topic;
            EXPECT_NE(m.topic.find("/box/"), std::string::npos) << m.topic;
            // An empty retained payload is how MQTT deletes a retained message.
            EXPECT_EQ(m.payload, "");
        }
    }
    // Recording with discovery off deletes the file, so a later start finds nothing left to
    // remove.
    discovery_record(dir.path, false, "homeassistant", "box");
    EXPECT_FALSE(std::filesystem::exists(dir / "discovery"));
}

} // namespace
