// test_broker.cpp - mosquitto with a test's own configuration (test_broker.h).

#include "test_broker.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

// Runs mosquitto as a child on reserved ports, with a configuration generated from the object's
// public fields, and runs its command-line tools for passwords and publishing. The constructor
// reserves the plain ports; the fields are then set, and start turns them into files and waits for
// the broker to come up. The log file is the shared source of truth: start and connections both
// work by matching its lines. A stopped broker can be started again with the same ports and
// password file.
std::string mosquitto_missing()
{
    if (access(MOSQUITTO, X_OK) != 0)
        return "mosquitto is not installed (Debian package mosquitto)";
    for (const char *p : {MOSQUITTO_SUB, MOSQUITTO_PUB, MOSQUITTO_PASSWD})
        if (access(p, X_OK) != 0)
            return std::string(p) + " is missing (Debian packages mosquitto-clients, mosquitto)";
    return std::string();
}

mosquitto_broker::mosquitto_broker(const std::string &test_dir) : dir(test_dir + "/broker")
{
    make_dir(dir);
    port = reserve_test_port(&port_lock_);
    ha_port = reserve_test_port(&ha_lock_);
}

mosquitto_broker::~mosquitto_broker()
{
    // The broker goes first, so that its ports stay reserved for as long as it may still be bound
    // to them.
    process_.stop(SIGKILL);
    for (int *fd : {&port_lock_, &ha_lock_, &tls_lock_})
        close_fd(fd);
}

// per_listener_settings must come first; as root mosquitto would drop to
// user mosquitto, which cannot read the test's files.
std::string mosquitto_broker::config() const
{
    // Other code matches log lines from their first character, so timestamps stay off; "log_type
    // all" brings in the connection and SUBACK lines it looks for.
    std::string c = "per_listener_settings true\n"
                    "user root\n"
                    "log_dest file " + dir + "/mosquitto.log\n"
                    "log_type all\n"
                    "log_timestamp false\n";
    c += persistence ? "persistence true\npersistence_location " + dir + "/\n" : "persistence false\n";
    // With per-listener settings each listener needs its own access lines. The anonymous field
    // opens port alone; ha_port keeps asking for a password.
    for (int p : {port, ha_port})
        c += "listener " + std::to_string(p) + " " + host + "\n"
             + (p == port && anonymous ? "allow_anonymous true\n"
                                       : "allow_anonymous false\npassword_file " + dir + "/passwd\n");
    if (also_ipv6_loopback)
        c += "listener " + std::to_string(port) + " ::1\n"
             + (anonymous ? "allow_anonymous true\n" : "allow_anonymous false\npassword_file " + dir + "/passwd\n");
    if (!tls_certificate.empty())
        c += "listener " + std::to_string(tls_port) + " " + host + "\n"
             "allow_anonymous false\n"
             "password_file " + dir + "/passwd\n"
             "certfile " + tls_certificate + "\n"
             "keyfile " + tls_key + "\n";
    return c;
}

bool mosquitto_broker::start()
{
    // Reserved once: a restart finds tls_port set and keeps it, so clients can reconnect to the
    // same port.
    if (!tls_certificate.empty() && tls_port == 0)
        tls_port = reserve_test_port(&tls_lock_);
    std::string passwd = dir + "/passwd";
    // This must not run again at a restart: -U does not notice passwords that are already hashed
    // and would hash the hashes, after which no login works.
    if (!file_exists(passwd)) {
        // Hashed in place (-U): no password on a command line.
        if (!write_file(passwd, std::string(PUBLISHER_USER) + ":" + PUBLISHER_PASSWORD + "\n" + HA_USER + ":"
                                    + HA_PASSWORD + "\n")
            || chmod(passwd.c_str(), 0600) != 0) {
            harness_failure("cannot write " + passwd);
            return false;
        }
        run_result r = run_program({MOSQUITTO_PASSWD, "-U", passwd}, dir);
        if (r.status != 0) {
            harness_failure("mosquitto_passwd -U failed: " + r.err);
            return false;
        }
    }
    std::string conf = dir + "/mosquitto.conf";
    // Written at every start, so fields changed between a stop and a start take effect.
    if (!write_file(conf, config())) {
        harness_failure("cannot write " + conf);
        return false;
    }
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {MOSQUITTO, "-c", conf});
    // The log may still hold the "running" lines of earlier starts. They are counted before the
    // launch, and the wait below needs one more than that.
    int before = 0;
    for (std::size_t at = 0; (at = log().find(" running\n", at)) != std::string::npos; at++)
        before++;
    runs_++;
    if (!process_.start(argv, dir, dir + "/mosquitto.out", dir + "/mosquitto.err"))
        return false;
    // "mosquitto version 2.0.11 running" comes once every listener is open.
    bool up = wait_for([&] {
        int n = 0;
        for (std::size_t at = 0; (at = log().find(" running\n", at)) != std::string::npos; at++)
            n++;
        // An early exit, for instance over a rejected configuration, ends the wait at once instead
        // of using up the timeout; the check below then reports it.
        return n > before || !process_.running();
    });
    if (!up || !process_.running()) {
        harness_failure("mosquitto did not start:\n" + read_file(dir + "/mosquitto.err") + log());
        return false;
    }
    return true;
}

int mosquitto_broker::stop(int sig)
{
    return process_.stop(sig);
}

std::string mosquitto_broker::log() const
{
    return read_file(dir + "/mosquitto.log");
}

int mosquitto_broker::connections(int to_port) const
{
    std::istringstream in(log());
    // The leading words and the final dot pin the whole number: " on port 1883." matches neither
    // port 18830 nor port 11883.
    std::string suffix = " on port " + std::to_string(to_port) + ".";
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("New connection from ", 0) == 0 && line.size() >= suffix.size()
            && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            n++;
    return n;
}

// Goes through ha_port, so it works the same whether or not port is anonymous. At QoS 1
// mosquitto_pub waits for the broker's acknowledgement, so true means that the broker has taken
// the message.
bool mosquitto_broker::publish(const std::string &topic, const std::string &payload, bool retain)
{
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {MOSQUITTO_PUB, "-h", host, "-p", std::to_string(ha_port), "-u", HA_USER, "-P",
                             HA_PASSWORD, "-q", "1", "-t", topic, "-m", payload});
    if (retain)
        argv.push_back("-r");
    run_result r = run_program(argv, dir);
    if (r.status != 0)
        harness_failure("mosquitto_pub " + topic + " failed: " + r.err);
    return r.status == 0;
}
