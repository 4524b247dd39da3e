// rsyslogd.cpp - helpers for the tests with a real rsyslogd.

#include "rsyslogd.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <utility>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

extern char **environ;

// Reaps child within timeout_ms; its status as decode_status, -1 if it still runs.
int wait_child(pid_t child, int timeout_ms)
{
    bool reaped = false;
    int status = 0;
    wait_for(
        [&] {
            pid_t r = waitpid(child, &status, WNOHANG);
            reaped = r == child || (r < 0 && errno != EINTR);
            return reaped;
        },
        timeout_ms);
    return reaped ? decode_status(status) : -1;
}

// The program in PATH or in an sbin directory (rsyslogd is not in every PATH).
std::string find_program(const std::string &name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        start = colon + 1;
        if (dir.empty())
            continue;
        std::string path = dir + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs argv to its end with standard input and output from and to /dev/null
// (standard error stays the test's); its exit status, -1 if it cannot run.
int run_program(const std::vector<std::string> &argv, int timeout_ms)
{
    std::vector<char *> args = exec_args(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child;
    int r = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return -1;
    int status = wait_child(child, timeout_ms);
    if (status < 0) {
        kill(child, SIGKILL);
        wait_child(child, WAIT_MS);
    }
    return status;
}

// One syslog datagram into a unix socket, as syslog(3) sends it.
bool send_datagram(const std::string &socket_path, const std::string &text)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

// A user's imitation of a kernel message: facility kern, tag "kernel", sent
// to the socket as any program can. logger cannot send these: it turns the
// kern facility into user, whatever -p says.
bool send_kernel_message(const std::string &socket_path, const std::string &text)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    return send_datagram(socket_path, "<6>" + std::string(stamp) + " kernel: " + text);
}


std::string snippet_for(const std::string &fifo)
{
    static const std::string path =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging" / "rsyslog-ringwatch.conf")
            .string();
    std::string snippet = read_file(path);
    const std::regex pipe_param(R"re(pipe="[^"]*")re");
    std::ptrdiff_t pipes = std::distance(std::sregex_iterator(snippet.begin(), snippet.end(), pipe_param),
                                         std::sregex_iterator());
    if (pipes != 1) {
        ADD_FAILURE() << "the snippet " << path << " should write into one FIFO:\n" << snippet;
        return "";
    }
    return std::regex_replace(snippet, pipe_param, "pipe=\"" + fifo + "\"");
}

bool fifo_holder::start(const std::string &fifo)
{
    static const std::string unit_path =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "packaging" / "ringwatch-fifo.service")
            .string();
    const std::string shipped_fifo = "/run/ringwatch/kmsg.fifo";
    std::string unit = read_file(unit_path), command;
    std::smatch m;
    if (std::regex_search(unit, m, std::regex("(^|\n)ExecStart=([^\n]*)")))
        command = m[2].str();
    for (auto [from, to] : {std::pair<std::string, std::string> {shipped_fifo, fifo},
                            {"/usr/libexec/ringwatch/ringwatch-fifo", RINGWATCH_FIFO_BIN}})
        for (std::size_t at; (at = command.find(from)) != std::string::npos;)
            command.replace(at, from.size(), to);
    if (command.empty() || command.find(fifo) == std::string::npos) {
        ADD_FAILURE() << "no ExecStart on " << shipped_fifo << " in " << unit_path;
        return false;
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec " + command};   // the holder is our own child
    std::vector<char *> args = exec_args(argv);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = 0;
        ADD_FAILURE() << "cannot run " << command;
        return false;
    }
    // Its descriptors show when the shell has opened the FIFO.
    struct stat want {};
    if (stat(fifo.c_str(), &want) < 0) {
        ADD_FAILURE() << "no FIFO " << fifo;
        return false;
    }
    bool held = wait_for([&] {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            struct stat st {};
            if (stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
                return true;
        }
        return false;
    });
    if (!held)
        ADD_FAILURE() << "the holder did not open " << fifo << ": " << command;
    return held;
}

void fifo_holder::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (wait_child(pid_, WAIT_MS) < 0) {
        kill(pid_, SIGKILL);
        wait_child(pid_, WAIT_MS);
    }
    pid_ = 0;
}
