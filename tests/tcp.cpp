// tcp.cpp - the TCP clients and ports of the end-to-end tests (tcp.h).

#include "tcp.h"

#include "failure.h"
#include "helpers.h"
#include "ports.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int reserve_test_port(int *lock_fd)
{
    std::string why;
    int port = reserve_port(lock_fd, &why);
    if (port == 0)
        harness_failure(why);
    return port;
}

int connect_from(int port, const std::string &from, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        harness_failure("cannot bind a client to " + from + ": " + std::strerror(errno));
        close(fd);
        return -1;
    }
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) < 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p {fd, POLLOUT, 0};
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 ||
            soerr != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::string read_to_eof(int fd, int timeout_ms, bool *closed)
{
    std::string data;
    *closed = false;
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            *closed = true;   // EOF, or a reset: the server closed in either case
            return data;
        }
        pollfd p {fd, POLLIN, 0};
        int left = ms_left(deadline);
        if (left == 0 || poll(&p, 1, left) == 0)
            return data;
    }
}

query_result query(int port, const std::string &from, int timeout_ms)
{
    query_result r;
    auto deadline = deadline_after(timeout_ms);
    int fd = connect_from(port, from, timeout_ms);
    if (fd < 0)
        return r;
    r.connected = true;
    r.data = read_to_eof(fd, ms_left(deadline), &r.closed);
    close(fd);
    return r;
}

int free_port()
{
    int lock_fd;
    return reserve_test_port(&lock_fd);   // the lock stays with the process
}

bool wait_listening(int port, int timeout_ms)
{
    return wait_for([&] { return is_listening(port); }, timeout_ms);
}
