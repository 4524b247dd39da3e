// secrets_e2e_test.cpp - the broker's password never appears in a command
// line or an environment: every process is read while a burst of calls
// goes from the monitor through ringwatch-mqtt -call to the publisher and
// the broker (and arrives, in order).

#include "e2e_checks.h"

#include <iostream>

#include <dirent.h>

namespace {

class mqtt_secrets : public daemon_test {
protected:
    void SetUp() override { REQUIRE_MQTT_PEERS(); }
};

constexpr int BURST = 30;

// The processes whose command line or environment holds text, as "PID
// (comm) file"; *seen counts the -call processes met in the scan.
std::vector<std::string> holders_of(const std::string &text, int *seen)
{
    std::vector<std::string> found;
    DIR *d = opendir("/proc");
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        for (const char *file : {"cmdline", "environ"}) {
            std::string content = read_file(base + "/" + file);
            if (content.find(text) != std::string::npos)
                found.push_back(std::string(e->d_name) + " (" + read_file(base + "/comm") + ") " + file);
            if (std::string(file) == "cmdline" && content.find(std::string("-call") + '\0') != std::string::npos
                && content.find("ringwatch-mqtt") != std::string::npos)
                ++*seen;
        }
    }
    closedir(d);
    return found;
}

TEST_F(mqtt_secrets, the_password_is_in_no_command_line_or_environment_while_calls_are_published)
{
    mqtt_rig rig;
    ASSERT_TRUE(rig.broker.start());
    subscriber ha(rig.broker, "ha", {rig.call_topic()});
    ASSERT_TRUE(ha.start());
    ASSERT_TRUE(rig.start_monitor());
    ASSERT_TRUE(rig.start_publisher(rig.settings()));
    ASSERT_TRUE(rig.wait_connected(1)) << rig.publisher_log();

    std::vector<std::string> items, sent;
    for (int i = 0; i < BURST; i++) {
        items.push_back(std::to_string(3050000 + i) + ":" + CALLED_MQTT);
        sent.push_back("0" + std::to_string(3050000 + i));
    }
    items.insert(items.begin(), "-syslog");
    ASSERT_TRUE(rig.monitor.write(sim_lines(items)));
    int scans = 0, calls_seen = 0;
    std::vector<std::string> found;
    while (ha.on(rig.call_topic()).size() < static_cast<std::size_t>(BURST) && scans < 100000
           && rig.publisher.running()) {
        std::vector<std::string> f = holders_of(PUBLISHER_PASSWORD, &calls_seen);
        found.insert(found.end(), f.begin(), f.end());
        scans++;
    }
    EXPECT_EQ(callers_on(ha, rig.call_topic()), sent) << rig.publisher_log();
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    std::cout << scans << " scans of every process, " << calls_seen << " sightings of ringwatch-mqtt -call\n";
}

}   // namespace
