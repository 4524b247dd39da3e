// handover.h - the local stream socket between -call (run by the monitor's
// exec rule) and the publisher. A peer is taken only when it runs as root
// (the monitor) or as the publisher's own user: no local user can fire a
// fake call.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

constexpr int HANDOVER_MAX_PEERS = 32;             // connections read at once; more wait in the backlog
constexpr int HANDOVER_PEER_TIMEOUT_MS = 2000;    // a peer that sends no whole line in this time is closed

// -call's side: connects without waiting and writes line in one write.
// Returns -1 with the reason (strerror's text) in *reason.
int handover_send(const char *path, const std::string &line, std::string *reason);

struct handover_peer {
    int fd = -1;
    uid_t uid = 0;
    std::string data;
    long long deadline_ms = 0;   // monotonic
};

struct handover {
    int fd = -1;
    uid_t own_uid = 0;
    std::vector<handover_peer> peers;
    std::set<uid_t> refused;     // uids warned about once
};

// Makes the socket at path (mode 0666; a socket left there by an earlier
// run is replaced, anything else is not). Returns -1 with *error set.
int handover_open(handover *h, const char *path, std::string *error);
void handover_close(handover *h);

// The descriptors to poll for reading.
void handover_poll_fds(const handover *h, std::vector<pollfd> *fds);
// Milliseconds until the next peer's deadline; -1 when none.
int handover_timeout_ms(const handover *h, long long now_ms);
// Accepts the peers waiting, reads what they sent, closes those done or
// late; the good lines (without "\n") go to *lines.
void handover_service(handover *h, long long now_ms, std::vector<std::string> *lines);

long long monotonic_ms();
