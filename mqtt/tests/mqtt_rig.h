// mqtt_rig.h - everything an end-to-end test of ringwatch-mqtt runs, in
// one directory (the monitor's): the real monitor reading its FIFO, with an
// exec rule that runs `ringwatch-mqtt -call` for calls to CALLED_MQTT; the
// publisher (ringwatch-mqtt -c SETTINGS -socket SOCKET -state STATE) as a
// child of the test; and our mosquitto (test_broker.h).
//
// A typical test:
//   mqtt_rig rig;
//   ASSERT_TRUE(rig.broker.start());
//   subscriber ha(rig.broker, "ha", {rig.call_topic()});
//   ASSERT_TRUE(ha.start());
//   ASSERT_TRUE(rig.start_monitor());
//   ASSERT_TRUE(rig.start_publisher(rig.settings()));
//   ASSERT_TRUE(rig.wait_connected(1));
//   ASSERT_GE(rig.call("301234567"), 0);
//   EXPECT_TRUE(ha.wait_on(rig.call_topic(), 1));
#pragma once

#include "test_broker.h"

#include <string>
#include <vector>

// The called number whose calls the monitor hands to ringwatch-mqtt, and one
// it has no exec rule for.
constexpr const char *CALLED_MQTT = "45";
constexpr const char *CALLED_PLAIN = "46";

// Skips the test without namespaces (the monitor's) or without mosquitto.
#define REQUIRE_MQTT_PEERS()                                              \
    do {                                                                  \
        REQUIRE_NAMESPACES();                                             \
        std::string why_ = mosquitto_missing();                           \
        if (!why_.empty())                                                \
            GTEST_SKIP() << why_;                                         \
    } while (0)

// This machine's host name.
std::string this_host();

class mqtt_rig {
public:
    mqtt_rig();
    mqtt_rig(const mqtt_rig &) = delete;
    mqtt_rig &operator=(const mqtt_rig &) = delete;

    daemon_run monitor;        // first: its directory holds everything, removed last
    const std::string dir;     // monitor.dir, traversable by every user (a stranger's test)
    const std::string socket;  // <dir>/sock/calls
    const std::string state;   // <dir>/state
    mosquitto_broker broker;   // in <dir>/broker

    // The monitor (fifo_args) under the time zone tz, with the exec rule
    // for CALLED_MQTT ("-call -socket SOCKET ..."; with default_socket,
    // "-call ..." as the shipped example writes it); waits until it serves
    // its query port.
    [[nodiscard]] bool start_monitor(const std::string &tz = "UTC0", bool default_socket = false);

    // Settings for our broker's plain port (or this port) with the
    // publisher's account (password file <dir>/secret), keep-alive 5 s;
    // extra lines appended.
    std::string settings(const std::string &extra = "", int port = 0) const;
    // Writes the settings (0600) and the password file (0600), starts the
    // publisher (behind RINGWATCH_TEST_WRAPPER's words, as the monitor) and
    // waits until its socket is there.
    [[nodiscard]] bool start_publisher(const std::string &settings_text,
                                       const std::string &password = PUBLISHER_PASSWORD);
    std::vector<std::string> publisher_wrapper;   // words in front of its command line (nsenter)
    int stop_publisher(int sig = SIGTERM);
    child_process publisher;
    std::string publisher_log() const;   // its standard error
    // The lines of its standard error that contain what.
    int log_count(const std::string &what) const;
    // Waits until it has said "connected to the broker" n times in all.
    bool wait_connected(int n, int timeout_ms = WAIT_MS);

    // Writes a call from caller (the kernel's number, without the leading
    // 0; empty: withheld) to called into the monitor's FIFO, then queries
    // the monitor until its answer is this call: the monitor answers only
    // once the call's exec rules have returned. The milliseconds from the
    // write to that answer; -1 if it never came. *answer gets the answer.
    double call(const std::string &caller, const std::string &called = CALLED_MQTT, std::string *answer = nullptr);

    // The host name the publisher sees: this machine's, or with
    // in_uts_namespace one of the test's own in a UTS namespace.
    std::string host = this_host();
    void in_uts_namespace(const std::string &name);
    // The host name as the publisher's topics carry it: every character
    // outside [A-Za-z0-9_-] made "_".
    std::string node() const;
    std::string call_topic() const;     // ringwatch/NODE/call
    std::string status_topic() const;   // ringwatch/NODE/status
};

// p50 and maximum of a set of times, as "p50 X ms, max Y ms".
std::string figures(std::vector<double> ms);
double maximum(const std::vector<double> &ms);
