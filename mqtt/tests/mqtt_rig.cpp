// mqtt_rig.cpp - the monitor, the publisher and the broker of one test
// (mqtt_rig.h).

#include "mqtt_rig.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#ifndef RINGWATCH_MQTT_BIN
#error "RINGWATCH_MQTT_BIN must name the built ringwatch-mqtt"
#endif

std::string this_host()
{
    char name[256] = "";
    // gethostname need not end a name that it cuts short. The buffer starts as zeros and its last
    // byte is never offered, so the text always ends.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string mqtt_rig::node() const
{
    // Works the name out from host without calling node_name, so a topic expected by a test does
    // not depend on the code being tested.
    std::string n = host;
    for (char &c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            c = '_';
    return n;
}

// The initializers read monitor.dir, which works because monitor is declared first in the class
// and so is constructed before dir, socket, state and broker.
mqtt_rig::mqtt_rig()
    : dir(monitor.dir), socket(monitor.dir + "/sock/calls"), state(monitor.dir + "/state"),
      broker(monitor.dir)
{
    make_dir(dir + "/sock");
    make_dir(state);
    // Other users may pass through the directory to a path they know, but cannot list it.
    chmod(dir.c_str(), 0711);
    // The exec rule names the program by a short path: a command is at most
    // 127 characters.
    if (symlink(RINGWATCH_MQTT_BIN, (dir + "/ringwatch-mqtt").c_str()) != 0)
        harness_failure("cannot link " + dir + "/ringwatch-mqtt");
}

bool mqtt_rig::start_monitor(const std::string &tz, bool default_socket)
{
    monitor.environment = {"TZ=" + tz};
    // With default_socket the -socket words drop out, and the rule reads "exec 45 *
    // DIR/ringwatch-mqtt -call %p %m %d %t".
    std::string rule = "exec " + std::string(CALLED_MQTT) + " * " + dir + "/ringwatch-mqtt -call "
                     + (default_socket ? "" : "-socket " + socket + " ") + "%p %m %d %t\n";
    return monitor.start(monitor.fifo_args(), rule) && monitor.wait_ready();
}

std::string mqtt_rig::settings(const std::string &extra, int port) const
{
    // Port 0 stands for the broker's own. The extra text goes last and has to bring its own
    // newlines, as in "queue 3\n".
    return "broker " + broker.host + "\n"
           "port " + std::to_string(port ? port : broker.port) + "\n"
           "user " + PUBLISHER_USER + "\n"
           "password-file " + dir + "/secret\n"
           "keepalive 5\n" + extra;
}

bool mqtt_rig::start_publisher(const std::string &settings_text, const std::string &password)
{
    std::string conf = dir + "/ringwatch-mqtt.conf", secret = dir + "/secret";
    if (!write_file(conf, settings_text) || chmod(conf.c_str(), 0600) != 0 || !write_file(secret, password + "\n")
        || chmod(secret.c_str(), 0600) != 0) {
        harness_failure("cannot write the publisher's settings in " + dir);
        return false;
    }
    // The order matters: publisher_wrapper comes first, so a namespace is entered before env looks
    // up the test wrapper, and the program with its options comes last.
    std::vector<std::string> argv = publisher_wrapper, words = wrapper_words();
    if (!words.empty())
        argv.push_back("/usr/bin/env");   // finds the wrapper in PATH, as the monitor's helper does
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {RINGWATCH_MQTT_BIN, "-c", conf, "-socket", socket, "-state", state});
    // A publisher that was killed leaves its socket behind: the new one
    // listens once its own socket has taken that name (which may have the
    // old one's inode number, freed just before, but not its change time).
    struct stat old_socket {};
    // With no old socket the inode number is 0, which no real file has, so the first socket to
    // appear counts as new.
    if (stat(socket.c_str(), &old_socket) != 0)
        old_socket.st_ino = 0;
    if (!publisher.start(argv, dir, dir + "/publisher.out", dir + "/publisher.err"))
        return false;
    auto listening = [&] {
        struct stat st;
        return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)
               && (st.st_ino != old_socket.st_ino || st.st_ctim.tv_sec != old_socket.st_ctim.tv_sec
                   || st.st_ctim.tv_nsec != old_socket.st_ctim.tv_nsec);
    };
    // The wait also ends when the publisher exits, so a failed start is reported at once. The last
    // check catches one that made its socket and then died.
    if (!wait_for([&] { return listening() || !publisher.running(); }) || !publisher.running()) {
        harness_failure("ringwatch-mqtt did not make its socket: " + publisher_log());
        return false;
    }
    return true;
}

int mqtt_rig::stop_publisher(int sig)
{
    return publisher.stop(sig);
}

std::string mqtt_rig::publisher_log() const
{
    return read_file(dir + "/publisher.err");
}

int mqtt_rig::log_count(const std::string &what) const
{
    std::istringstream in(publisher_log());
    int n = 0;
    // Counts lines, not occurrences: a line that contains the text twice adds one.
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos;
    return n;
}

bool mqtt_rig::wait_connected(int n, int timeout_ms)
{
    // A publisher that dies ends the wait early, and the result is then false even if the count
    // had been reached.
    return wait_for([&] { return log_count("connected to the broker") >= n || !publisher.running(); }, timeout_ms)
           && publisher.running();
}

double mqtt_rig::call(const std::string &caller, const std::string &called, std::string *answer)
{
    std::string line = sim_lines({"-syslog", caller + ":" + called});
    // A call from 301234567 to 45 has to end the answer with " 0301234567 45"; a withheld one,
    // with caller empty, with " 0 45".
    std::string expected = " 0" + caller + " " + called + "\r\n";
    auto start = steady::now();
    if (!monitor.write(line))
        return -1;
    query_result q;
    bool answered = wait_for([&] {
        q = query(monitor.port);
        // The size is checked first, because the subtraction below would wrap round for a shorter
        // answer. Only the two numbers at the end are compared, so a call with the same pair as
        // the one before it would match the old answer.
        return q.data.size() >= expected.size()
               && q.data.compare(q.data.size() - expected.size(), expected.size(), expected) == 0;
    });
    double ms = seconds_since(start) * 1000;
    // Filled in on a timeout as well, with the last answer received.
    if (answer)
        *answer = q.data;
    return answered ? ms : -1;
}

// Written through /proc, which takes any text, as sethostname does.
void mqtt_rig::in_uts_namespace(const std::string &name)
{
    host = name;
    // sh takes the word after its script as $0, here the name, and the words that start_publisher
    // appends as "$@", which exec then runs. So this has to be called before start_publisher, and
    // it replaces any earlier wrapper.
    publisher_wrapper = {"/usr/bin/unshare", "-u", "/bin/sh", "-ec",
                         "printf %s \"$0\" >/proc/sys/kernel/hostname && exec \"$@\"", name};
}

std::string mqtt_rig::call_topic() const
{
    return "ringwatch/" + node() + "/call";
}

std::string mqtt_rig::status_topic() const
{
    return "ringwatch/" + node() + "/status";
}

double maximum(const std::vector<double> &ms)
{
    // max_element returns the end for an empty set, which must not be read.
    return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

std::string figures(std::vector<double> ms)
{
    if (ms.empty())
        return "no calls";
    // ms is a copy, so sorting leaves the caller's order alone. The p50 is then the element at
    // size / 2: of 20 times, the eleventh smallest.
    std::sort(ms.begin(), ms.end());
    char text[96];
    std::snprintf(text, sizeof text, "p50 %.1f ms, max %.1f ms over %zu calls", ms[ms.size() / 2], ms.back(),
                  ms.size());
    return text;
}
