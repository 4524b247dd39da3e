// peers.cpp - the broker of each case (peers.h).

#include "peers.h"

#include "helpers.h"
#include "ports.h"

#include <csignal>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Sets up and tears down the far end of a connection: a mosquitto child process, or a listener
// whose accept queue is kept full. Each starter records in the broker_peer what it opened, and
// stop_peer releases whatever is recorded there, so one call ends either kind. A failed start ends
// the program through die.
void start_mosquitto(broker_peer *b, const std::string &dir, int port)
{
    std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    b->port = port;
    b->pid = fork();
    if (b->pid < 0)
        die("fork");
    if (b->pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
        // Reached only if the exec failed. The parent notices that as a port that never listens
        // and gives up after 5 s.
        _exit(127);
    }
    if (!wait_for([&] { return is_listening(port); }, 5000))
        die("mosquitto does not listen on " + std::to_string(port) + " (package mosquitto)");
}

static sockaddr_in loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

void start_dropping(broker_peer *b, int port)
{
    b->port = port;
    b->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(b->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = loopback(port);
    // Linux still queues one connection with a backlog of 0, so a single filler is enough to make
    // the queue full.
    if (bind(b->listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(b->listener, 0) != 0)
        die("cannot listen on " + std::to_string(port));
    // the one place in the accept queue taken; it is never accepted
    b->filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This succeeds although nobody accepts, since the kernel completes the handshake by itself.
    if (connect(b->filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        die("cannot fill the backlog of " + std::to_string(port));
}

void stop_peer(broker_peer *b)
{
    if (b->pid > 0) {
        kill(b->pid, SIGTERM);
        waitpid(b->pid, nullptr, 0);
        // Cleared so that a second call cannot signal a process id that was already reaped.
        b->pid = 0;
    }
    close_fd(&b->filler);
    close_fd(&b->listener);
}
