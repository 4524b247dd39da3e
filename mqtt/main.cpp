// main.cpp - ringwatch-mqtt: the command line. Without -call it is the
// resident publisher; with -call, what the monitor's exec rule runs: it
// hands one call to the publisher and exits, never waiting on the network.

#include "broker.h"
#include "discovery.h"
#include "handover.h"
#include "messages.h"
#include "publisher.h"
#include "report.h"
#include "secret_file.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

static const char USAGE[] =
    "usage: ringwatch-mqtt [-c FILE] [-socket PATH] [-state DIR]         run the publisher\n"
    "       ringwatch-mqtt -call [-socket PATH] CALLER CALLED DATE TIME   hand one call to the publisher\n"
    "       ringwatch-mqtt -check [-c FILE]                              check the settings and the password file\n"
    "       ringwatch-mqtt --help | --version\n"
    "FILE is /etc/ringwatch-mqtt.conf, PATH /run/ringwatch-mqtt/calls, DIR /var/lib/ringwatch-mqtt unless given.\n";

static int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

static int finish_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        mqtt_report("cannot write the output");
        return 1;
    }
    return 0;
}

// The exec rule's side: checks the arguments, hands the line over, exits.
static int hand_over(const char *socket_path, const std::vector<const char *> &args)
{
    std::string fault;
    std::string line = call_line(args[0], args[1], args[2], args[3], &fault);
    if (line.empty()) {
        mqtt_report("-call: %s", fault.c_str());
        return 2;
    }
    std::string reason;
    if (handover_send(socket_path, line, &reason) != 0) {
        mqtt_report("the publisher is not running (%s: %s), call from %s to %s not published", socket_path,
                    reason.c_str(), args[0], args[1]);
        return 1;
    }
    return 0;
}

static std::string this_host()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

// The password file comes last: an ordinary user may not read it, and
// sees everything else checked first.
static int check(const char *path, const mqtt_settings &s)
{
    topic_names t = make_topic_names(s.topic, this_host());
    std::printf("%s: no errors\n", path);
    std::printf("broker %s:%d, client-id %s, keep-alive %d s\n", s.broker.c_str(), settings_port(s),
                s.client_id.empty() ? ("ringwatch-" + t.node).c_str() : s.client_id.c_str(), s.keepalive);
    if (!s.tls)
        std::printf("tls no: the connection is not encrypted\n");
    else
        std::printf("tls yes, CAs from %s, the broker's name %s\n",
                    s.ca_file.empty() ? "/etc/ssl/certs" : s.ca_file.c_str(),
                    s.tls_verify_name ? "checked" : "not checked (tls-verify-name no)");
    if (s.user.empty())
        std::printf("no user name\n");
    else
        std::printf("user %s, password from %s\n", s.user.c_str(), s.password_file.c_str());
    std::printf("calls to %s, availability on %s, at most %d queued\n", t.call.c_str(), t.status.c_str(), s.queue);
    if (s.discovery)
        std::printf("discovery under %s: %s/event/%s/call/config and two sensors\n", s.discovery_prefix.c_str(),
                    s.discovery_prefix.c_str(), t.node.c_str());
    else
        std::printf("discovery no\n");
    if (finish_output() != 0)
        return 1;
    std::string error;
    if (s.tls && broker_check_tls(s, &error) != 0) {
        mqtt_report("%s", error.c_str());
        return 1;
    }
    if (!s.password_file.empty()) {
        std::string password;
        if (settings_read_password(s, &password, &error) != 0) {
            if (errno == EACCES)
                error += " (-check reads it with the service's rights: run it as root or as user ringwatch-mqtt)";
            mqtt_report("%s", error.c_str());
            return 1;
        }
        explicit_bzero(password.data(), password.size());
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return finish_output();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("ringwatch-mqtt " RINGWATCH_VERSION);
        return finish_output();
    }
    const char *settings_path = nullptr, *socket_path = nullptr, *state_dir = nullptr;
    bool call = false, check_only = false;
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "-c") == 0 && i + 1 < argc && !settings_path)
            settings_path = argv[++i];
        else if (std::strcmp(a, "-socket") == 0 && i + 1 < argc && !socket_path)
            socket_path = argv[++i];
        else if (std::strcmp(a, "-state") == 0 && i + 1 < argc && !state_dir)
            state_dir = argv[++i];
        else if (std::strcmp(a, "-call") == 0 && !call && args.empty())
            call = true;
        else if (std::strcmp(a, "-check") == 0 && !check_only)
            check_only = true;
        else if (call && (a[0] != '-' || args.size() >= 2))
            args.push_back(a);   // DATE and TIME never start with "-"; numbers never do
        else
            return usage();
    }
    if (call && (args.size() != 4 || check_only || settings_path || state_dir))
        return usage();
    if (check_only && (socket_path || state_dir))
        return usage();
    if (!socket_path)
        socket_path = DEFAULT_SOCKET_PATH;
    if (call)
        return hand_over(socket_path, args);

    protect_memory();
    if (!settings_path)
        settings_path = DEFAULT_SETTINGS_PATH;
    mqtt_settings s;
    std::string error;
    if (settings_read(settings_path, &s, &error) != 0) {
        mqtt_report("%s", error.c_str());
        return 1;
    }
    if (check_only)
        return check(settings_path, s);
    std::string password;
    if (!s.password_file.empty() && settings_read_password(s, &password, &error) != 0) {
        mqtt_report("%s", error.c_str());
        return 1;
    }
    return publisher_run(s, &password, socket_path, state_dir ? state_dir : DEFAULT_STATE_DIR);
}
