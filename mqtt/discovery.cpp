// discovery.cpp - the config messages and the state file of what was
// published ("PREFIX NODE", one line).

#include "discovery.h"
#include "messages.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

topic_names make_topic_names(const std::string &prefix, const std::string &host)
{
    topic_names t;
    t.host = host;
    t.node = node_name(host);
    t.call = prefix + "/" + t.node + "/call";
    t.status = prefix + "/" + t.node + "/status";
    return t;
}

static std::string config_topic(const std::string &prefix, const char *component, const std::string &node,
                                const char *object)
{
    return prefix + "/" + component + "/" + node + "/" + object + "/config";
}

static const char *const OBJECTS[][2] = {{"event", "call"}, {"sensor", "last_caller"}, {"sensor", "last_called"}};

std::vector<retained_message> discovery_configs(const std::string &prefix, const topic_names &t)
{
    std::string device = "{\"identifiers\":[" + json_string("ringwatch_" + t.node) + "],\"name\":"
                         + json_string("ringwatch on " + t.host)
                         + ",\"model\":\"ringwatch\",\"sw_version\":" + json_string(RINGWATCH_VERSION) + "}";
    std::string common = ",\"availability_topic\":" + json_string(t.status) + ",\"device\":" + device;
    std::string state = json_string(t.call);
    std::vector<retained_message> out;
    out.push_back({config_topic(prefix, "event", t.node, "call"),
                   "{\"name\":\"Incoming call\",\"unique_id\":" + json_string("ringwatch_" + t.node + "_call")
                       + ",\"state_topic\":" + state + ",\"event_types\":[\"incoming_call\"]" + common
                       + ",\"icon\":\"mdi:phone-incoming\"}"});
    out.push_back({config_topic(prefix, "sensor", t.node, "last_caller"),
                   "{\"name\":\"Last caller\",\"unique_id\":" + json_string("ringwatch_" + t.node + "_last_caller")
                       + ",\"state_topic\":" + state + ",\"value_template\":\"{{ value_json.caller }}\""
                       + ",\"json_attributes_topic\":" + state + common + ",\"icon\":\"mdi:phone\"}"});
    out.push_back({config_topic(prefix, "sensor", t.node, "last_called"),
                   "{\"name\":\"Last called number\",\"unique_id\":"
                       + json_string("ringwatch_" + t.node + "_last_called") + ",\"state_topic\":" + state
                       + ",\"value_template\":\"{{ value_json.called }}\"" + ",\"json_attributes_topic\":" + state
                       + common + ",\"icon\":\"mdi:phone-forward\"}"});
    return out;
}

static std::string state_file(const std::string &state_dir)
{
    return state_dir + "/discovery";
}

std::vector<retained_message> discovery_removals(const std::string &state_dir, bool discovery,
                                                 const std::string &prefix, const std::string &node)
{
    std::ifstream in(state_file(state_dir));
    std::string line, old_prefix, old_node;
    if (!in || !std::getline(in, line))
        return {};
    std::istringstream words(line);
    if (!(words >> old_prefix >> old_node))
        return {};
    std::vector<retained_message> out;
    if (discovery && old_prefix == prefix && old_node == node)
        return out;
    for (const auto &o : OBJECTS)
        out.push_back({config_topic(old_prefix, o[0], old_node, o[1]), std::string()});
    return out;
}

void discovery_record(const std::string &state_dir, bool discovery, const std::string &prefix,
                      const std::string &node)
{
    std::string path = state_file(state_dir);
    if (!discovery) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            mqtt_report("cannot remove %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    std::string tmp = path + ".tmp";
    std::string text = prefix + " " + node + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        mqtt_report("cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
    }
}
