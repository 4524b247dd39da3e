// peers.h - what the publisher talks to in each case: a real mosquitto
// broker, nothing (a closed port), or a listener whose full backlog makes
// the kernel drop every SYN (a broker that drops packets, on loopback).
#pragma once

#include <string>

#include <sys/types.h>

[[noreturn]] void die(const std::string &what);

struct broker_peer {
    int port = 0;
    pid_t pid = 0;         // mosquitto, when started
    int listener = -1;     // the dropping listener
    int filler = -1;       // the connection that fills its backlog
};

// mosquitto on 127.0.0.1:port with a configuration of its own in dir;
// returns once it listens.
void start_mosquitto(broker_peer *b, const std::string &dir, int port);
// A listener on 127.0.0.1:port with a backlog of one, filled at once.
void start_dropping(broker_peer *b, int port);
void stop_peer(broker_peer *b);
