// e2e_checks.cpp - checks shared by the end-to-end tests (e2e_checks.h).

#include "e2e_checks.h"

#include <sstream>

#include <gtest/gtest.h>

// The failure is not fatal: the caller goes on with a value of kind null_value, whose lookups find
// nothing, and its own checks fail as well.
json_value payload_json(const mqtt_message &m)
{
    std::string error;
    std::optional<json_value> v = parse_json(m.payload, &error);
    if (!v) {
        ADD_FAILURE() << m.topic << ": not JSON (" << error << "): " << m.payload;
        return json_value();
    }
    return *v;
}

std::vector<std::string> discovery_topics(const mqtt_rig &rig, const std::string &prefix)
{
    std::string node = rig.node();
    return {prefix + "/event/" + node + "/call/config", prefix + "/sensor/" + node + "/last_caller/config",
            prefix + "/sensor/" + node + "/last_called/config"};
}

std::vector<std::string> callers_on(const subscriber &s, const std::string &topic)
{
    std::vector<std::string> callers;
    // A message without a caller still gets an entry, so positions keep matching the messages; a
    // withheld number stays an empty string.
    for (const mqtt_message &m : s.on(topic))
        callers.push_back(payload_json(m).string_at("caller").value_or("(no caller)"));
    return callers;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
