// ports.h - TCP ports for the daemons of the end-to-end tests and of the
// benchmark: found free and reserved between processes, so that parallel
// runs of both never pick the same one. Without gtest, for the benchmark.
#pragma once

#include <string>

#include <sys/types.h>

// Port reservations between processes: an abstract unix socket
// "ringwatch-test-port-<port>" per port, held while the port is in use and
// gone with the process. The descriptor that holds it; -1 if another
// process holds it.
int lock_port(int port);

// A socket of this type (SOCK_STREAM, SOCK_DGRAM) bound to this port on
// all IPv4 addresses, close-on-exec; -1 if it cannot be bound.
int bind_any(int type, int port);

// Whether a TCP socket can be bound to this port on all addresses.
bool port_bindable(int port);

// A socket listening on this port on all addresses, which keeps anyone
// else from binding it; -1 if it cannot.
int listen_any(int port);

// Whether something listens on this IPv4 TCP port (from /proc/net/tcp, no
// connect), or in the network namespace of process pid if given.
bool is_listening(int port, pid_t pid = 0);

// A free port below the ephemeral range (clients' ports never collide with
// it), or above it if the range starts low; *lock_fd holds the reservation.
// 0, with *lock_fd -1 and the reason in *why, if no port is free.
int reserve_port(int *lock_fd, std::string *why);
