// test_broker.h - Debian's mosquitto as the broker of an end-to-end test: a
// configuration of the test's own in <dir>/broker (its ports, a password
// file, persistence off or in that directory, a TLS listener with the
// test's certificate), started as a child of the test and stopped by pid.
#pragma once

#include "harness.h"

#include <string>
#include <vector>

// The publisher's account at the broker, and the one the stand-in for Home
// Assistant (mosquitto_sub) uses, whose password may appear on a command line.
constexpr const char *PUBLISHER_USER = "ringwatch";
constexpr const char *PUBLISHER_PASSWORD = "rw-mqtt-Secret-7Qx";
constexpr const char *HA_USER = "homeassistant";
constexpr const char *HA_PASSWORD = "ha-only-test-password";

constexpr const char *MOSQUITTO = "/usr/sbin/mosquitto";
constexpr const char *MOSQUITTO_SUB = "/usr/bin/mosquitto_sub";
constexpr const char *MOSQUITTO_PUB = "/usr/bin/mosquitto_pub";
constexpr const char *MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd";

// Why the broker or its clients cannot be used here; empty when they can.
std::string mosquitto_missing();

class mosquitto_broker {
public:
    // Files in dir/broker; the plain ports are found free and reserved.
    explicit mosquitto_broker(const std::string &dir);
    ~mosquitto_broker();
    mosquitto_broker(const mosquitto_broker &) = delete;
    mosquitto_broker &operator=(const mosquitto_broker &) = delete;

    const std::string dir;   // <dir>/broker
    std::string host = "127.0.0.1";   // where its listeners are bound
    int port;                         // plain MQTT for the publisher, password required
    bool anonymous = false;           // set before start: no password on port
    bool also_ipv6_loopback = false;  // and port on ::1 too, as Debian's broker listens by default
    int ha_port;                      // the same for Home Assistant (subscriber.h, publish)
    // Set before start: a TLS listener (password required too) on tls_port
    // with this certificate and key (PEM), found free at the first start.
    std::string tls_certificate;
    std::string tls_key;
    int tls_port = 0;
    // Keep retained messages and persistent sessions across a stop (SIGTERM
    // saves them) in dir; off: a restart forgets everything.
    bool persistence = false;
    std::vector<std::string> wrapper;   // words in front of its command line (nsenter)

    // Writes the configuration (the password file at the first start),
    // starts mosquitto and waits until its listeners are open.
    [[nodiscard]] bool start();
    int stop(int sig = SIGTERM);
    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid; }
    std::string log() const;
    // Connections opened to this port so far (its "New connection" lines),
    // over every start.
    int connections(int to_port) const;
    // Publishes one message with mosquitto_pub as Home Assistant's user.
    bool publish(const std::string &topic, const std::string &payload, bool retain = false);

private:
    child_process process_;
    int runs_ = 0;
    int port_lock_ = -1;
    int ha_lock_ = -1;
    int tls_lock_ = -1;
    std::string config() const;
};
