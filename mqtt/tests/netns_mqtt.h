// netns_mqtt.h - a network namespace of a test's own for the broker and the
// publisher: loopback up (so every port is free there, 1883 too) with the
// broker's address BROKER_ADDRESS on it too, and nftables of its
// own that can drop the packets to the broker or count the publisher's
// connection attempts. Held by a sleeping process of the test; it ends with it.
#pragma once

#include "harness.h"

#include <string>
#include <vector>

constexpr const char *BROKER_ADDRESS = "192.0.2.1";

// Why the namespace cannot be made here (no root, no ip, nsenter or nft);
// empty when it can.
std::string netns_mqtt_missing();

class netns_mqtt {
public:
    netns_mqtt();
    netns_mqtt(const netns_mqtt &) = delete;
    netns_mqtt &operator=(const netns_mqtt &) = delete;
    bool ok = false;    // the namespace is up
    std::string why;    // else what failed
    // "nsenter -t PID -n": the words that run a command in it.
    std::vector<std::string> enter() const;
    // Every TCP connection attempt (a SYN) to BROKER_ADDRESS:port from now
    // on is counted, by its source port; with drop, its packets are dropped.
    bool watch_broker(int port, bool drop);
    bool stop_dropping();   // the packets pass again (still counted)
    // The connection attempts counted so far; -1 if they cannot be read.
    int attempts();

private:
    child_process holder_;
    int handle_ = -1;   // the drop rule's nftables handle
    bool run(const std::string &command, std::string *out = nullptr);
};
