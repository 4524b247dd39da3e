// ports.cpp - free TCP ports and their reservations, shared by the end-to-end
// tests and the benchmark.

#include "ports.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The name's uniqueness does the locking: bind fails while any socket in the same network
// namespace holds it, and closing the descriptor frees it with no file to clean up.
int lock_port(int port)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "ringwatch-test-port-%d", port);
    // The zero byte left at sun_path[0] makes the name abstract, and the length must end at its
    // last character, as trailing zeros would count as part of the name. Port 10000 gives n = 25,
    // so 26 bytes of sun_path are passed.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bind_any(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool port_bindable(int port)
{
    int fd = bind_any(SOCK_STREAM, port);
    if (fd >= 0)
        close(fd);
    // The descriptor is closed by now; only its number still tells whether the bind worked.
    return fd >= 0;
}

int listen_any(int port)
{
    int fd = bind_any(SOCK_STREAM, port);
    if (fd >= 0 && listen(fd, 5) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool is_listening(int port, pid_t pid)
{
    // If the table cannot be opened, no line is read and the answer is false.
    std::ifstream tcp(pid > 0 ? "/proc/" + std::to_string(pid) + "/net/tcp" : "/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);   // the heading
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        std::size_t colon = local.find(':');
        if (colon == std::string::npos || state != "0A")
            continue;
        // The port is in hex after the colon, so 0100007F:1F90 matches 8080; the address is
        // ignored.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            return true;
    }
    return false;
}

int reserve_port(int *lock_fd, std::string *why)
{
    // These values stand if the range cannot be read.
    int lo = 32768, hi = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> lo >> hi;
    int first = 10000, last = lo - 1;
    // With lo = 32768 the candidates are 10000-32767; with lo = 10500 only 500 would remain, so
    // the search moves above hi.
    if (last - first < 1000) {
        first = hi + 1;
        last = 65535;
    }
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    int span = last - first + 1;
    int start = static_cast<int>(rng() % static_cast<unsigned>(span));
    for (int i = 0; i < span; ++i) {
        // Wraps round so that each candidate is tried once: from start = span - 1, the next port
        // is first.
        int port = first + (start + i) % span;
        // Reserving comes before probing, so no other process using these locks can pick the port
        // between the probe and its use.
        int fd = lock_port(port);
        if (fd < 0)
            continue;
        if (port_bindable(port) && !is_listening(port)) {
            *lock_fd = fd;
            return port;
        }
        close(fd);
    }
    *why = "no free TCP port in " + std::to_string(first) + "-" + std::to_string(last);
    *lock_fd = -1;
    return 0;
}
