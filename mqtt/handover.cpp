// handover.cpp - the hand-over socket: -call's connect and write, and the
// publisher's accept, peer check and reading of one line per connection.

#include "handover.h"
#include "messages.h"
#include "report.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static bool socket_address(const char *path, sockaddr_un *sa)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof sa->sun_path)
        return false;
    std::memcpy(sa->sun_path, path, n);
    return true;
}

int handover_send(const char *path, const std::string &line, std::string *reason)
{
    sockaddr_un sa;
    if (!socket_address(path, &sa)) {
        *reason = std::strerror(ENAMETOOLONG);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return -1;
    }
    // A full backlog gives EAGAIN at once: the monitor never waits here.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        *reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(line.size())) {
        *reason = n < 0 ? std::strerror(errno) : "the line was cut";
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// The socket is bound under a name of its own, made 0666 and listening,
// and only then renamed to path: whoever finds the file can connect.
int handover_open(handover *h, const char *path, std::string *error)
{
    std::string temp = std::string(path) + ".new";
    sockaddr_un sa;
    if (!socket_address(temp.c_str(), &sa)) {
        *error = std::string("socket path too long: ") + path;
        return -1;
    }
    struct stat st;
    for (const char *p : {path, temp.c_str()}) {
        if (lstat(p, &st) != 0)
            continue;
        if (!S_ISSOCK(st.st_mode)) {
            *error = std::string(p) + " is there and is not a socket";
            return -1;
        }
        unlink(p);
    }
    h->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (h->fd < 0) {
        *error = std::string("cannot make the socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(h->fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 || chmod(temp.c_str(), 0666) != 0
        || listen(h->fd, 64) != 0 || rename(temp.c_str(), path) != 0) {
        *error = std::string("cannot listen on ") + path + ": " + std::strerror(errno);
        close(h->fd);
        unlink(temp.c_str());
        h->fd = -1;
        return -1;
    }
    h->own_uid = geteuid();
    return 0;
}

void handover_close(handover *h)
{
    for (handover_peer &p : h->peers)
        close(p.fd);
    h->peers.clear();
    if (h->fd >= 0)
        close(h->fd);
    h->fd = -1;
}

void handover_poll_fds(const handover *h, std::vector<pollfd> *fds)
{
    if (h->peers.size() < static_cast<std::size_t>(HANDOVER_MAX_PEERS))
        fds->push_back({h->fd, POLLIN, 0});
    for (const handover_peer &p : h->peers)
        fds->push_back({p.fd, POLLIN, 0});
}

int handover_timeout_ms(const handover *h, long long now_ms)
{
    long long soonest = -1;
    for (const handover_peer &p : h->peers)
        if (soonest < 0 || p.deadline_ms < soonest)
            soonest = p.deadline_ms;
    if (soonest < 0)
        return -1;
    return soonest <= now_ms ? 0 : static_cast<int>(soonest - now_ms);
}

// Root (the monitor) and the publisher's own user may hand over calls.
static bool peer_allowed(handover *h, int fd, uid_t *uid)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *uid = cred.uid;
    if (cred.uid == 0 || cred.uid == h->own_uid)
        return true;
    if (h->refused.insert(cred.uid).second)
        mqtt_report("refused a call from uid %u", static_cast<unsigned>(cred.uid));
    return false;
}

static void accept_peers(handover *h, long long now_ms)
{
    while (h->peers.size() < static_cast<std::size_t>(HANDOVER_MAX_PEERS)) {
        int fd = accept4(h->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        handover_peer p;
        if (!peer_allowed(h, fd, &p.uid)) {
            close(fd);
            continue;
        }
        p.fd = fd;
        p.deadline_ms = now_ms + HANDOVER_PEER_TIMEOUT_MS;
        h->peers.push_back(p);
    }
}

// Reads what the peer has; true when it is done (a line, its end, an
// error, too much).
static bool read_peer(handover_peer *p, std::vector<std::string> *lines)
{
    char buf[MAX_LINE_LEN + 1];
    for (;;) {
        ssize_t n = read(p->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n > 0)
            p->data.append(buf, static_cast<std::size_t>(n));
        std::size_t nl = p->data.find('\n');
        if (nl != std::string::npos && nl < MAX_LINE_LEN) {
            std::string line = p->data.substr(0, nl);
            call_text call;
            if (parse_call_line(line, &call))
                lines->push_back(line);
            else
                mqtt_report("dropped a malformed call line from uid %u", static_cast<unsigned>(p->uid));
            return true;
        }
        if (p->data.size() >= MAX_LINE_LEN || (n <= 0 && !p->data.empty())) {
            mqtt_report("dropped a malformed call line from uid %u", static_cast<unsigned>(p->uid));
            return true;
        }
        if (n <= 0)
            return true;
    }
}

void handover_service(handover *h, long long now_ms, std::vector<std::string> *lines)
{
    accept_peers(h, now_ms);
    for (std::size_t i = 0; i < h->peers.size();) {
        handover_peer &p = h->peers[i];
        bool done = read_peer(&p, lines);
        if (!done && now_ms >= p.deadline_ms) {
            mqtt_report("dropped a call connection from uid %u that sent no line within %d ms",
                        static_cast<unsigned>(p.uid), HANDOVER_PEER_TIMEOUT_MS);
            done = true;
        }
        if (done) {
            close(p.fd);
            h->peers.erase(h->peers.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}
