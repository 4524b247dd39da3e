// settings.h - /etc/ringwatch-mqtt.conf: "key value" lines, "#" comments.
#pragma once

#include <string>

constexpr const char *DEFAULT_SETTINGS_PATH = "/etc/ringwatch-mqtt.conf";
constexpr const char *DEFAULT_SOCKET_PATH = "/run/ringwatch-mqtt/calls";
constexpr const char *DEFAULT_STATE_DIR = "/var/lib/ringwatch-mqtt";
constexpr std::size_t MAX_PASSWORD_LEN = 255;   // bytes of the password file's first line

struct mqtt_settings {
    std::string broker = "localhost";
    int port = 0;                    // 0: 1883, or 8883 with tls
    std::string client_id;           // empty: ringwatch-HOST
    std::string topic = "ringwatch";
    std::string user;                // empty: none
    std::string password_file;       // empty: none
    bool tls = false;
    std::string ca_file;             // empty: the system's CAs in /etc/ssl/certs
    bool tls_verify_name = true;
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";
    int queue = 100;                 // calls kept while the broker is away
    int keepalive = 30;              // seconds
};

// The port in effect: the port line's, else 1883 or 8883 with tls.
int settings_port(const mqtt_settings &s);

// Reads settings from text; name is used in messages ("NAME:LINE: ...").
// Returns -1 with one message in *error at the first fault.
int settings_parse(const std::string &text, const char *name, mqtt_settings *s, std::string *error);

// Reads and checks the settings file.
int settings_read(const char *path, mqtt_settings *s, std::string *error);

// Reads the password file's first line (a CR before the LF dropped). Never
// puts the password into *error; errno as read_secret_file
// (common/secret_file.h) leaves it.
int settings_read_password(const mqtt_settings &s, std::string *password, std::string *error);
