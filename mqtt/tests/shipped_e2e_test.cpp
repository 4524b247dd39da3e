// shipped_e2e_test.cpp - the shipped example settings as they are, with
// ringwatch-mqtt's default paths: in a private mount namespace that gives
// it its own /etc (the example as /etc/ringwatch-mqtt.conf, the hosts file
// of a fresh Debian 12), /run and /var/lib, and in a network namespace of
// the test where a broker listens on localhost:1883: on 127.0.0.1 and ::1
// as Debian's mosquitto does without a listener of its own, or on
// 127.0.0.1 only, while the hosts file names ::1 first. The monitor's
// exec rule is the example's, with the built program.

#include "e2e_checks.h"
#include "netns_mqtt.h"

#include <sys/stat.h>

namespace {

const std::string EXAMPLE = std::string(RINGWATCH_MQTT_TESTS_DIR) + "/../../packaging/ringwatch-mqtt.conf.example";

class mqtt_shipped : public daemon_test, public ::testing::WithParamInterface<bool> {   // true: ::1 too
protected:
    void SetUp() override
    {
        REQUIRE_MQTT_PEERS();
        std::string why = netns_mqtt_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

// ringwatch-mqtt without arguments in ns, its /run/ringwatch-mqtt being
// <dir>/run/ringwatch-mqtt, which the monitor sees as its own
// /run/ringwatch-mqtt, and /var/lib/ringwatch-mqtt the rig's state.
bool start_shipped(mqtt_rig &rig, const netns_mqtt &ns)
{
    std::string etc = rig.dir + "/etc-upper", work = rig.dir + "/etc-work", conf = etc + "/ringwatch-mqtt.conf";
    make_dir(etc);
    make_dir(work);
    make_dir(rig.dir + "/run/ringwatch-mqtt");
    if (!write_file(conf, read_file(EXAMPLE)) || chmod(conf.c_str(), 0640) != 0
        || !write_file(etc + "/hosts", "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")) {
        ADD_FAILURE() << "cannot write the host's /etc in " << etc;
        return false;
    }
    std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + etc + ",workdir=" + work
                       + " /etc && mount -t tmpfs tmpfs /run && mkdir /run/ringwatch-mqtt && mount --bind " + rig.dir
                       + "/run/ringwatch-mqtt /run/ringwatch-mqtt && mount -t tmpfs tmpfs /var/lib && mkdir "
                         "/var/lib/ringwatch-mqtt && mount --bind " + rig.state
                       + " /var/lib/ringwatch-mqtt && exec " RINGWATCH_MQTT_BIN;
    std::vector<std::string> argv = ns.enter();
    argv.insert(argv.end(), {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-ec", script});
    if (!rig.publisher.start(argv, rig.dir, rig.dir + "/publisher.out", rig.dir + "/publisher.err"))
        return false;
    return wait_for([&] { return file_exists(rig.dir + "/run/ringwatch-mqtt/calls") || !rig.publisher.running(); })
           && rig.publisher.running();
}

TEST_P(mqtt_shipped, the_example_settings_publish_a_call_to_the_broker_on_localhost)
{
    ASSERT_TRUE(file_exists(EXAMPLE)) << EXAMPLE;
    netns_mqtt ns;
    ASSERT_TRUE(ns.ok) << ns.why;
    mqtt_rig rig;
    rig.broker.wrapper = ns.enter();
    rig.broker.port = 1883;
    rig.broker.anonymous = true;
    rig.broker.also_ipv6_loopback = GetParam();
    ASSERT_TRUE(rig.broker.start());
    subscriber ha(rig.broker, "ha", {rig.call_topic(), "homeassistant/#"});
    ASSERT_TRUE(ha.start());
    ASSERT_TRUE(rig.start_monitor("UTC0", true));
    ASSERT_TRUE(start_shipped(rig, ns)) << rig.publisher_log();
    ASSERT_TRUE(rig.wait_connected(1)) << rig.publisher_log();
    EXPECT_EQ(rig.publisher_log(), "ringwatch-mqtt: connected to the broker localhost:1883 (0 queued calls to send)\n");
    ASSERT_GE(rig.call("301234567"), 0);
    EXPECT_TRUE(ha.wait_on(rig.call_topic(), 1)) << rig.publisher_log() << ha.output();
    EXPECT_EQ(callers_on(ha, rig.call_topic()), std::vector<std::string> {"0301234567"});
    for (const std::string &t : discovery_topics(rig))
        EXPECT_EQ(ha.on(t).size(), 1u) << t << "\n" << ha.output();
    EXPECT_EQ(rig.stop_publisher(), 0) << rig.publisher_log();
}

INSTANTIATE_TEST_SUITE_P(broker, mqtt_shipped, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "as_debian_starts_it" : "on_127_0_0_1_only";
                         });

}   // namespace
