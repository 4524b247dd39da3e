// settings.cpp - reading /etc/ringwatch-mqtt.conf and the password file.
// Both must be regular files that neither the group nor others may write
// and others may not read (the documented setup: root:ringwatch-mqtt 0640).

#include "settings.h"
#include "config_text.h"
#include "secret_file.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

constexpr std::size_t MAX_SETTINGS_LEN = 65536;   // bytes of the settings file

int settings_port(const mqtt_settings &s)
{
    if (s.port)
        return s.port;
    return s.tls ? 8883 : 1883;
}

static bool parse_yes_no(const std::string &text, bool *out)
{
    if (text == "yes")
        *out = true;
    else if (text == "no")
        *out = false;
    else
        return false;
    return true;
}

// A topic prefix: levels of printable characters without the wildcards
// "+" and "#", none of them empty.
static bool topic_prefix(const std::string &text)
{
    if (text.empty() || text.size() > 200 || text.front() == '/' || text.back() == '/')
        return false;
    if (text.find("//") != std::string::npos)
        return false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == '+' || c == '#' || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// A host name or address: letters, digits and ".-:_" (IPv6 without brackets).
static bool host_name(const std::string &text)
{
    if (text.empty() || text.size() > 253)
        return false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(u < 0x80 && (std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '_')))
            return false;
    }
    return true;
}

static bool printable_word(const std::string &text, std::size_t max)
{
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f)
            return false;
    }
    return true;
}

// One line's key and value into s. Returns the fault, empty when none.
static std::string parse_line(const std::string &key, const std::string &v, mqtt_settings *s)
{
    if (key == "broker") {
        if (!host_name(v))
            return "broker is a host name or an address: " + v;
        s->broker = v;
    } else if (key == "port") {
        if (!parse_int(v, 1, 65535, &s->port))
            return "port is 1 to 65535: " + v;
    } else if (key == "client-id") {
        if (!printable_word(v, 64))
            return "client-id is 1 to 64 printable characters: " + v;
        s->client_id = v;
    } else if (key == "topic") {
        if (!topic_prefix(v))
            return "topic is a prefix without +, #, blanks or empty levels: " + v;
        s->topic = v;
    } else if (key == "user") {
        if (!printable_word(v, 255))
            return "user is 1 to 255 printable characters: " + v;
        s->user = v;
    } else if (key == "password-file") {
        if (v[0] != '/')
            return "password-file must be an absolute path: " + v;
        s->password_file = v;
    } else if (key == "tls") {
        if (!parse_yes_no(v, &s->tls))
            return "tls is yes or no, not " + v;
    } else if (key == "ca-file") {
        if (v[0] != '/')
            return "ca-file must be an absolute path: " + v;
        s->ca_file = v;
    } else if (key == "tls-verify-name") {
        if (!parse_yes_no(v, &s->tls_verify_name))
            return "tls-verify-name is yes or no, not " + v;
    } else if (key == "discovery") {
        if (!parse_yes_no(v, &s->discovery))
            return "discovery is yes or no, not " + v;
    } else if (key == "discovery-prefix") {
        if (!topic_prefix(v))
            return "discovery-prefix is a prefix without +, #, blanks or empty levels: " + v;
        s->discovery_prefix = v;
    } else if (key == "queue") {
        if (!parse_int(v, 1, 10000, &s->queue))
            return "queue is 1 to 10000 calls: " + v;
    } else if (key == "keepalive") {
        if (!parse_int(v, 5, 3600, &s->keepalive))
            return "keepalive is 5 to 3600 seconds: " + v;
    } else {
        return "unknown setting: " + key;
    }
    return std::string();
}

int settings_parse(const std::string &text, const char *name, mqtt_settings *s, std::string *error)
{
    *s = mqtt_settings();
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> w = config_words(line);
        if (w.empty())
            continue;
        std::string fault = w.size() != 2 ? w[0] + " takes one value" : parse_line(w[0], w[1], s);
        if (!fault.empty()) {
            *error = std::string(name) + ":" + std::to_string(lineno) + ": " + fault;
            return -1;
        }
    }
    if (!s->user.empty() && s->password_file.empty()) {
        *error = std::string(name) + ": user " + s->user + " needs a password-file";
        return -1;
    }
    if (s->user.empty() && !s->password_file.empty()) {
        *error = std::string(name) + ": password-file needs a user";
        return -1;
    }
    if (!s->tls && !s->ca_file.empty()) {
        *error = std::string(name) + ": ca-file is for tls yes";
        return -1;
    }
    return 0;
}

// A settings or password file of at most max bytes.
static int read_bounded(const char *path, std::size_t max, std::string *text, std::string *error)
{
    if (read_secret_file(path, max + 1, OWNER_WRITES, text, error) != 0)
        return -1;
    if (text->size() > max) {
        explicit_bzero(text->data(), text->size());
        return file_error(error, std::string(path) + " is longer than " + std::to_string(max) + " bytes", 0);
    }
    return 0;
}

int settings_read(const char *path, mqtt_settings *s, std::string *error)
{
    std::string text;
    if (read_bounded(path, MAX_SETTINGS_LEN, &text, error) != 0)
        return -1;
    return settings_parse(text, path, s, error);
}

int settings_read_password(const mqtt_settings &s, std::string *password, std::string *error)
{
    const char *path = s.password_file.c_str();
    std::string text;
    text.reserve(4096 + 1);
    if (read_bounded(path, 4096, &text, error) != 0) {
        explicit_bzero(text.data(), text.size());
        return -1;
    }
    std::size_t len = first_line_length(text);
    int status = 0;
    if (len > MAX_PASSWORD_LEN)
        status = file_error(error, std::string(path) + ": password longer than 255 bytes", 0);
    else if (len == 0)
        status = file_error(error, std::string(path) + ": no password in it", 0);
    else
        password->assign(text, 0, len);
    explicit_bzero(text.data(), text.size());
    return status;
}
