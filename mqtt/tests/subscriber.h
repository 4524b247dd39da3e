// subscriber.h - mosquitto_sub as the stand-in for Home Assistant: it
// subscribes to topics at the test's broker as Home Assistant's user and
// writes every message as one line "RETAIN QOS TOPIC PAYLOAD" (-F), which
// the test reads as it grows.
#pragma once

#include "test_broker.h"

#include <functional>
#include <string>
#include <vector>

struct mqtt_message {
    bool retained = false;   // as delivered: set for what the broker kept
    int qos = -1;
    std::string topic;
    std::string payload;
};

class subscriber {
public:
    // name is its client id and the base of its files in the broker's
    // directory. With persistent, a session the broker keeps while it is
    // away (QoS 1, clean session off); with a broker that persists, what is
    // published meanwhile reaches it when it is back.
    subscriber(mosquitto_broker &broker, const std::string &name, const std::vector<std::string> &topics,
               bool persistent = false);
    subscriber(const subscriber &) = delete;
    subscriber &operator=(const subscriber &) = delete;

    // Starts it and waits until the broker has acknowledged its subscription.
    [[nodiscard]] bool start();
    void stop();
    std::vector<mqtt_message> messages() const;   // every whole line so far
    std::vector<mqtt_message> on(const std::string &topic) const;
    // Waits until done holds for the messages so far.
    bool wait(const std::function<bool(const std::vector<mqtt_message> &)> &done, int timeout_ms = WAIT_MS);
    // Waits until at least n messages arrived on topic.
    bool wait_on(const std::string &topic, std::size_t n, int timeout_ms = WAIT_MS);
    std::string output() const;

private:
    mosquitto_broker &broker_;
    std::string name_;
    std::vector<std::string> topics_;
    bool persistent_;
    child_process process_;
};
