// ringwatch-query - asks a monitor's query port for the most recent call.
//
//   ringwatch-query [-from ADDR] [-port N] [HOST]
//
// Connects to HOST (127.0.0.1) on port N (5001), from the local address
// ADDR when given, and copies the reply to standard output. Exit status 0
// when a call was told, 1 when the monitor had none, 2 on errors.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static void usage()
{
    std::fprintf(stderr, "usage: ringwatch-query [-from ADDR] [-port N] [HOST]\n");
    std::exit(2);
}

static in_addr address(const char *text)
{
    in_addr a {};
    if (inet_pton(AF_INET, text, &a) != 1) {
        std::fprintf(stderr, "ringwatch-query: not an IPv4 address: %s\n", text);
        std::exit(2);
    }
    return a;
}

int main(int argc, char **argv)
{
    const char *from = nullptr;
    const char *host = "127.0.0.1";
    int port = 5001;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (i + 1 >= argc)
            usage();
        if (std::strcmp(argv[i], "-from") == 0)
            from = argv[i + 1];
        else if (std::strcmp(argv[i], "-port") == 0)
            port = std::atoi(argv[i + 1]);
        else
            usage();
    }
    if (i < argc)
        host = argv[i++];
    if (i < argc)
        usage();

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("ringwatch-query: socket");
        return 2;
    }
    if (from) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr = address(from);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
            std::perror("ringwatch-query: bind");
            return 2;
        }
    }
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = address(host);
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0) {
        std::perror("ringwatch-query: connect");
        return 2;
    }

    char buf[512];
    ssize_t n;
    std::size_t total = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        (void)!write(1, buf, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
    }
    close(fd);
    return total > 0 ? 0 : 1;
}
