// e2e_checks.h - what several end-to-end tests of ringwatch-mqtt check in
// the messages Home Assistant gets: a payload read as JSON, the discovery
// topics of the rig's host, and the callers of the call messages in order.
#pragma once

#include "json.h"
#include "mqtt_rig.h"
#include "subscriber.h"

#include <string>
#include <vector>

// The payload as JSON; a test failure (and an empty value) if it is not.
json_value payload_json(const mqtt_message &m);
// PREFIX/COMPONENT/NODE/OBJECT/config for the three discovery messages:
// the event, the last caller and the last called number.
std::vector<std::string> discovery_topics(const mqtt_rig &rig, const std::string &prefix = "homeassistant");
// The "caller" of every message on topic, in the order they came.
std::vector<std::string> callers_on(const subscriber &s, const std::string &topic);
// The lines of a text.
std::vector<std::string> lines_of(const std::string &text);
