// broker.h - the one connection to the broker, through libmosquitto's
// calls in broker.cpp only, driven from the publisher's poll loop: a
// non-blocking connect, reconnects with a back-off, the queue's head
// published and removed on its PUBACK, availability and discovery.
#pragma once

#include "discovery.h"
#include "queue.h"
#include "settings.h"

#include <set>
#include <string>
#include <vector>

#include <poll.h>

struct mosquitto;

enum class link_state { waiting, connecting, connected };

constexpr int BACKOFF_FIRST_S = 1;   // seconds before the first retry, doubled after each failure
constexpr int BACKOFF_MOST_S = 60;

struct broker_link {
    const mqtt_settings *cfg = nullptr;
    call_queue *queue = nullptr;
    topic_names names;
    std::string state_dir;
    std::string endpoint;              // "host:port" for messages
    struct mosquitto *mosq = nullptr;

    link_state state = link_state::waiting;
    std::vector<std::string> addresses; // the broker's, resolved at the start of a round of attempts
    std::size_t address_index = 0;      // the next one to try
    long long next_attempt_ms = 0;     // monotonic, while waiting
    long long attempt_deadline_ms = 0; // monotonic, while connecting: no CONNACK by then gives up
    int backoff_s = BACKOFF_FIRST_S;
    bool outage_reported = false;      // the warning of this outage is out
    std::string failure;               // what went wrong in this round, as the warning says it
    bool failure_answered = false;     // it came from a broker that answered
    std::string refusal;               // the CONNACK's refusal in this attempt
    std::string tls_error;             // the library's last TLS error, its reason only
    int socket_errno = 0;              // the first system error of this attempt's socket
    int head_mid = 0;                  // the queue's head, published and not yet acknowledged
    std::set<int> discovery_mids;      // config and removal messages not yet acknowledged
    bool discovery_record_due = false; // write the state file once they are
    int poll_index = -1;               // the socket's place in the poll set; -1: not in it
};

// Makes the library's client with the settings and the password (which is
// wiped here). Returns -1 with *error set.
int broker_start(broker_link *b, const mqtt_settings *cfg, call_queue *queue, const topic_names &names,
                 const std::string &state_dir, std::string *password, std::string *error);

// Whether TLS can be set up as the settings say (the CA file read), as
// broker_start would; -1 with *error set.
int broker_check_tls(const mqtt_settings &cfg, std::string *error);

// Adds the broker's socket to the poll set while there is one to wait on.
void broker_poll_fds(broker_link *b, std::vector<pollfd> *fds);
int broker_timeout_ms(const broker_link *b, long long now_ms);
// After poll: reads, writes, keep-alive, time-outs and the next attempt.
void broker_service(broker_link *b, const std::vector<pollfd> &fds, long long now_ms);
// A call was queued: published at once when connected and nothing is in flight.
void broker_call_added(broker_link *b);
// A clean end: "offline" on the status topic and a disconnect, sent within
// a second where the broker takes them.
void broker_stop(broker_link *b);
