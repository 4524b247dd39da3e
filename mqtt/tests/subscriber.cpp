// subscriber.cpp - mosquitto_sub's output read line by line (subscriber.h).

#include "subscriber.h"

#include <sstream>

// Runs mosquitto_sub as a child process whose output goes to a file, and answers questions about
// messages by reading and parsing that file again on each call. The broker has to be running
// before start, which watches the broker's log for the acknowledgement. Since nothing parsed is
// cached, messages can still be read after stop. The broker is held by reference and must outlive
// this object.
subscriber::subscriber(mosquitto_broker &broker, const std::string &name, const std::vector<std::string> &topics,
                       bool persistent)
    : broker_(broker), name_(name), topics_(topics), persistent_(persistent)
{
}

bool subscriber::start()
{
    std::vector<std::string> argv = broker_.wrapper;
    argv.insert(argv.end(), {MOSQUITTO_SUB, "-h", broker_.host, "-p", std::to_string(broker_.ha_port), "-u", HA_USER,
                             "-P", HA_PASSWORD, "-i", name_, "-q", "1", "-F", "%r %q %t %p"});
    if (persistent_)
        argv.push_back("-c");
    for (const std::string &t : topics_)
        argv.insert(argv.end(), {"-t", t});
    // Compares whole lines, which works because the broker's configuration turns log timestamps
    // off.
    auto acks = [&] {
        std::istringstream in(broker_.log());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == "Sending SUBACK to " + name_;
        return n;
    };
    // An earlier start under the same name may have left its SUBACK in the log, so only a higher
    // count proves this one.
    int before = acks();
    std::string base = broker_.dir + "/" + name_;
    if (!process_.start(argv, broker_.dir, base + ".out", base + ".err"))
        return false;
    if (!::wait_for([&] { return acks() > before || !process_.running(); }) || !process_.running()) {
        harness_failure("mosquitto_sub " + name_ + " did not subscribe: " + read_file(base + ".err"));
        return false;
    }
    return true;
}

void subscriber::stop()
{
    process_.stop();
}

std::string subscriber::output() const
{
    return read_file(broker_.dir + "/" + name_ + ".out");
}

std::vector<mqtt_message> subscriber::messages() const
{
    std::vector<mqtt_message> found;
    std::string out = output();
    std::size_t at = 0;
    // A last line without its newline is still being written and is left for a later call.
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = out.substr(at, end - at);
        // "1 1 t/x hi there" has a = 1, b = 3, c = 7: retained, QoS 1, topic "t/x", and a payload
        // that keeps its own space.
        std::size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        std::size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos)
            continue;
        mqtt_message m;
        m.retained = line.compare(0, a, "1") == 0;
        m.qos = std::stoi(line.substr(a + 1, b - a - 1));
        m.topic = line.substr(b + 1, c - b - 1);
        m.payload = line.substr(c + 1);
        found.push_back(m);
    }
    return found;
}

std::vector<mqtt_message> subscriber::on(const std::string &topic) const
{
    std::vector<mqtt_message> found;
    for (const mqtt_message &m : messages())
        if (m.topic == topic)
            found.push_back(m);
    return found;
}

bool subscriber::wait(const std::function<bool(const std::vector<mqtt_message> &)> &done, int timeout_ms)
{
    return ::wait_for([&] { return done(messages()); }, timeout_ms);
}

bool subscriber::wait_on(const std::string &topic, std::size_t n, int timeout_ms)
{
    return ::wait_for([&] { return on(topic).size() >= n; }, timeout_ms);
}
