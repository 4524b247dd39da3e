// ringwatch-query - asks a monitor's query port for the most recent call.
//
//   ringwatch-query [-from ADDR] [-port N] [-timeout SECONDS] [HOST]
//
// Connects to HOST (127.0.0.1; a name or an IPv4 or IPv6 address) on port N
// (5001), from the local address ADDR when given, and copies the reply to
// standard output. Exit status 0 when a call was told, 1 when the monitor
// closed the connection without one, 2 on errors (usage, no connection,
// output that cannot be written), 3 when the time-out ran out first.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int EXIT_CALL = 0;
constexpr int EXIT_NO_CALL = 1;
constexpr int EXIT_ERROR = 2;
constexpr int EXIT_TIMEOUT = 3;
constexpr long long DEFAULT_TIMEOUT_MS = 5000;
constexpr long long MAX_TIMEOUT_MS = 86400000;   // one day

const char usage_text[] =
    "usage: ringwatch-query [-from ADDR] [-port N] [-timeout SECONDS] [HOST]\n"
    "  asks the monitor on HOST (127.0.0.1), port N (5001), for its most recent\n"
    "  call, from the local address ADDR if given, within SECONDS (5)\n";

const char *host = "127.0.0.1";
const char *port_text = "5001";
long long timeout_ms = DEFAULT_TIMEOUT_MS;
const char *timeout_text = "5";
const char *from_text = nullptr;

// Flushes and closes standard output: status if all of it was written,
// else EXIT_ERROR with a message.
int finish_output(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "ringwatch-query: cannot write standard output: %s\n", std::strerror(errno));
        return EXIT_ERROR;
    }
    return status;
}

[[noreturn]] void usage(const std::string &msg)
{
    std::fprintf(stderr, "ringwatch-query: %s\n%s", msg.c_str(), usage_text);
    std::exit(EXIT_ERROR);
}

// A port: decimal digits only, 1 to 65535.
bool valid_port(const char *text)
{
    long value = 0;
    if (!*text)
        return false;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return false;
    }
    return value >= 1;
}

// Seconds as digits with an optional decimal fraction ("5", "0.5"), more
// than 0 and at most a day; *ms gets them in milliseconds, rounded up.
bool parse_seconds(const char *text, long long *ms)
{
    long long whole = 0;
    long long thousandths = 0;
    int digits = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        whole = whole * 10 + (*p - '0');
        if (whole > MAX_TIMEOUT_MS / 1000)
            return false;
    }
    if (*p == '.') {
        long long scale = 100;
        bool rest = false;
        for (p++; *p >= '0' && *p <= '9'; p++, digits++) {
            if (scale > 0)
                thousandths += (*p - '0') * scale;
            else if (*p != '0')
                rest = true;
            scale /= 10;
        }
        if (rest)
            thousandths++;
    }
    long long value = whole * 1000 + thousandths;
    if (*p || digits == 0 || value == 0 || value > MAX_TIMEOUT_MS)
        return false;
    *ms = value;
    return true;
}

long long now_ms()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline: 1 when they came (or an error
// on the socket), 0 when the time ran out.
int wait_for(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p {fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR) {
            std::perror("ringwatch-query: poll");
            std::exit(EXIT_ERROR);
        }
    }
}

[[noreturn]] void timed_out(const char *what)
{
    std::fprintf(stderr, "ringwatch-query: %s %s port %s within %s s\n", what, host, port_text,
                 timeout_text);
    std::exit(finish_output(EXIT_TIMEOUT));
}

// A connected socket to one of the host's addresses, tried in the order
// getaddrinfo gives them (a monitor listens on IPv4 only, so "localhost"
// may be refused on ::1 and answered on 127.0.0.1).
int connect_host(const addrinfo *from, long long deadline)
{
    addrinfo hints {};
    hints.ai_family = from ? from->ai_family : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, port_text, &hints, &list);
    if (rc != 0) {
        std::fprintf(stderr, "ringwatch-query: %s: %s\n", host, gai_strerror(rc));
        std::exit(EXIT_ERROR);
    }
    int error = 0;
    for (const addrinfo *a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (from && bind(fd, from->ai_addr, from->ai_addrlen) < 0) {
            std::fprintf(stderr, "ringwatch-query: bind to %s: %s\n", from_text, std::strerror(errno));
            std::exit(EXIT_ERROR);
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            freeaddrinfo(list);
            return fd;
        }
        error = errno;
        if (error == EINPROGRESS) {
            if (!wait_for(fd, POLLOUT, deadline))
                timed_out("no connection to");
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
                error = errno;
            if (error == 0) {
                freeaddrinfo(list);
                return fd;
            }
        }
        close(fd);
    }
    freeaddrinfo(list);
    std::fprintf(stderr, "ringwatch-query: cannot connect to %s port %s: %s\n", host, port_text,
                 std::strerror(error));
    std::exit(EXIT_ERROR);
}

} // namespace

int main(int argc, char **argv)
{
    const char *host_arg = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--help") {
            std::fputs(usage_text, stdout);
            return finish_output(0);
        }
        if (opt == "--version") {
            std::printf("ringwatch-query %s\n", RINGWATCH_VERSION);
            return finish_output(0);
        }
        if (opt.empty() || opt[0] != '-') {
            if (host_arg)
                usage("more than one host: " + opt);
            host_arg = argv[i];
            continue;
        }
        if (opt != "-from" && opt != "-port" && opt != "-timeout")
            usage("unknown option " + opt);
        if (i + 1 >= argc)
            usage(opt + " needs a value");
        const char *value = argv[++i];
        if (opt == "-from") {
            from_text = value;
        } else if (opt == "-port") {
            if (!valid_port(value))
                usage("not a port from 1 to 65535: " + std::string(value));
            port_text = value;
        } else {
            if (!parse_seconds(value, &timeout_ms))
                usage("not a number of seconds above 0 and at most 86400: " + std::string(value));
            timeout_text = value;
        }
    }
    if (host_arg)
        host = host_arg;
    long long deadline = now_ms() + timeout_ms;

    addrinfo *from = nullptr;
    if (from_text) {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        if (getaddrinfo(from_text, nullptr, &hints, &from) != 0) {
            std::fprintf(stderr, "ringwatch-query: not a local address: %s\n", from_text);
            return EXIT_ERROR;
        }
    }
    int fd = connect_host(from, deadline);
    if (from)
        freeaddrinfo(from);

    char buf[512];
    std::size_t total = 0;
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline))
            timed_out("no reply from");
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            std::fprintf(stderr, "ringwatch-query: read from %s port %s: %s\n", host, port_text,
                         std::strerror(errno));
            return finish_output(EXIT_ERROR);
        }
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
        total += static_cast<std::size_t>(n);
    }
    close(fd);
    return finish_output(total > 0 ? EXIT_CALL : EXIT_NO_CALL);
}
