// service.cpp - the command line, the message source, the query listener,
// the pid file and the event loop.

#include "ringwatch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

const char *const config_path = RINGWATCH_CONFIG_PATH;
const char *const pid_path = RINGWATCH_PID_PATH;
const char *const kmsg_path = RINGWATCH_KMSG_PATH;

bool syslog_mode = false;
int query_port = DEFAULT_QUERY_PORT;
const char *source_path = nullptr;
const char *log_dir = nullptr;
int source_fd = -1;
int listen_fd = -1;

static int decimal(const char *text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// "--help" or "--version" anywhere on the command line is a request for
// information, answered on standard output before the monitor forks or
// opens anything: a daemon started by a request for help would take the
// kernel's messages from the system logger.
void answer_info_request(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *text;
        if (std::strcmp(argv[i], "--help") == 0)
            text = "usage: ringwatch [-port N] [-linkwatch-port N] [-log-to-syslog] [-syslog-fifo FIFO] [LOGDIR]\n";
        else if (std::strcmp(argv[i], "--version") == 0)
            text = "ringwatch " RINGWATCH_VERSION "\n";
        else
            continue;
        bool written = std::fputs(text, stdout) >= 0;
        written = std::fflush(stdout) == 0 && written;
        std::exit(written ? 0 : 1);
    }
}

// Options are read while at least two arguments remain; a single argument
// left over is the log directory.
void parse_command_line(int argc, char **argv)
{
    int i = 1;
    while (argc - i >= 2 && argv[i][0] == '-') {
        const char *opt = argv[i];
        if (std::strcmp(opt, "-port") == 0) {
            query_port = decimal(argv[i + 1]);
            i += 2;
        } else if (std::strcmp(opt, "-linkwatch-port") == 0) {
            (void)decimal(argv[i + 1]);
            i += 2;
        } else if (std::strcmp(opt, "-log-to-syslog") == 0) {
            syslog_mode = true;
            open_system_log();
            i += 1;
        } else if (std::strcmp(opt, "-syslog-fifo") == 0) {
            source_path = argv[i + 1];
            i += 2;
        } else {
            break;
        }
    }
    if (argc - i == 1)
        log_dir = argv[i];
}

// select() cannot watch a descriptor at FD_SETSIZE or above.
static void check_selectable(int fd)
{
    if (fd >= FD_SETSIZE) {
        report_error(true, "descriptor %d too high for select", fd);
        std::exit(1);
    }
}

void open_source()
{
    const char *path = source_path ? source_path : kmsg_path;
    source_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (source_fd < 0) {
        report_error(false, "cannot open %s", path);
        std::exit(1);
    }
    check_selectable(source_fd);
}

// The listener is marked close-on-exec so that a command left running in
// the background cannot keep the port, and non-blocking so that a client
// gone before accept() cannot stall the loop.
void open_listener()
{
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) {
        report_socket_error();
        std::exit(1);
    }
    check_selectable(listen_fd);

    // Lets a restart bind while closed connections linger in TIME_WAIT;
    // a port that another socket listens on still fails.
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(query_port));
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        int saved = errno;
        close(listen_fd);
        errno = saved;
        fatal_perror("bind");
    }
}

void write_pid_file()
{
    int fd = open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (n > 0)
        (void)!write(fd, text, static_cast<std::size_t>(n));
    close(fd);
}

static void accept_client()
{
    sockaddr_in peer {};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    serve_query(fd, peer.sin_addr);
    close(fd);
}

void run_event_loop()
{
    int nfds = (source_fd > listen_fd ? source_fd : listen_fd) + 1;
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(source_fd, &ready);
        FD_SET(listen_fd, &ready);
        int rc = select(nfds, &ready, nullptr, nullptr, nullptr);
        if (rc < 0) {
            if (errno == EINTR) {
                report_error(true, "select rtc = %d, errno = %d", rc, errno);
                continue;
            }
            std::perror("select");
            sleep(5);
            std::exit(1);
        }
        if (rc == 0)
            continue;
        // A line first, so that a client ready in the same pass hears of its call.
        if (FD_ISSET(source_fd, &ready))
            (void)handle_message_line();
        if (FD_ISSET(listen_fd, &ready))
            accept_client();
    }
}
