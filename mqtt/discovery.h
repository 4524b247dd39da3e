// discovery.h - Home Assistant discovery: the retained config messages
// that make a device with an event entity and two sensors, and the removal
// of those published under an earlier prefix (STATE/discovery keeps it).
#pragma once

#include <string>
#include <vector>

struct topic_names {
    std::string host;    // gethostname, as shown to people
    std::string node;    // node_name(host)
    std::string call;    // PREFIX/NODE/call
    std::string status;  // PREFIX/NODE/status
};

topic_names make_topic_names(const std::string &prefix, const std::string &host);

struct retained_message {
    std::string topic;
    std::string payload;   // empty: removes what the topic kept
};

// The three config messages under prefix.
std::vector<retained_message> discovery_configs(const std::string &prefix, const topic_names &t);

// The empty messages that remove the configs published earlier (as the
// state file in state_dir recorded them), when they are not the ones that
// discovery (on or off) under prefix now publishes.
std::vector<retained_message> discovery_removals(const std::string &state_dir, bool discovery,
                                                 const std::string &prefix, const std::string &node);

// Records what is published now: the prefix and the node, or nothing
// (the file removed) when discovery is off.
void discovery_record(const std::string &state_dir, bool discovery, const std::string &prefix,
                      const std::string &node);
