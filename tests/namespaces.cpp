// namespaces.cpp - the private mount namespace of a monitor's run (namespaces.h).

#include "namespaces.h"

#include "helpers.h"
#include "ringwatch.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives a process its own view of /etc, the pid file's directory, /dev/log and the kernel message
// file, by overlays and bind mounts in a private mount namespace. make_plan only forms the paths
// and option strings; make_ns_dirs creates the overlay directories, and bind_log_socket the socket
// that is later bound over /dev/log. These, the run directory and the FIFO must exist before
// setup_namespace mounts them. namespaces_available tries the whole sequence in a forked child and
// keeps the answer for the life of the process.
ns_plan make_plan(const std::string &dir, const std::string &ns, bool has_config)
{
    ns_plan p;
    p.ns = ns;
    p.config = config_path;
    p.etc_dir = dirname_of(p.config);
    p.etc_options = "lowerdir=" + p.etc_dir + ",upperdir=" + ns + "/etc,workdir=" + ns + "/etc.work";
    p.has_config = has_config;
    p.run_source = dir + "/run";
    p.run_target = dirname_of(pid_path);
    p.dev_options = "lowerdir=/dev,upperdir=" + ns + "/dev,workdir=" + ns + "/dev.work";
    p.log_socket = ns + "/log.sock";
    p.fifo = dir + "/fifo";
    p.kmsg = kmsg_path;
    return p;
}

// Upper and work directories sit side by side under ns because overlayfs wants both on the same
// file system.
void make_ns_dirs(const std::string &ns)
{
    make_dir(ns);
    for (const char *sub : {"/etc", "/etc.work", "/dev", "/dev.work"})
        make_dir(ns + sub);
}

int bind_log_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too: with the 108 bytes Linux gives sun_path, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Changes the calling process itself and stops at the first failure without undoing earlier
// mounts. They go away with the namespace, so after false the child should exit.
bool setup_namespace(const ns_plan &p, char *err, std::size_t size)
{
    auto fail = [&](const char *what, const std::string &arg) {
        std::snprintf(err, size, "%s %s: %s", what, arg.c_str(), std::strerror(errno));
        return false;
    };
    if (unshare(CLONE_NEWNS) < 0)
        return fail("unshare", "CLONE_NEWNS");
    // Must come before the other mounts: where / is a shared mount, as systemd sets it up, they
    // would otherwise propagate back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return fail("make private", "/");
    // The tmpfs covers what ns held before, so etc and etc.work are made again here. It also hides
    // the dev directories and log.sock of make_plan, so such a plan needs dev_options empty.
    if (p.upper_on_tmpfs) {
        std::string file = p.ns + "/etc/" + basename_of(p.config);
        if (mount("tmpfs", p.ns.c_str(), "tmpfs", 0, "mode=0755") < 0)
            return fail("mount tmpfs on", p.ns);
        if (mkdir((p.ns + "/etc").c_str(), 0755) < 0 || mkdir((p.ns + "/etc.work").c_str(), 0755) < 0 ||
            !write_file(file, p.config_text))
            return fail("write", file);
    }
    if (mount("overlay", p.etc_dir.c_str(), "overlay", 0, p.etc_options.c_str()) < 0)
        return fail("mount overlay on", p.etc_dir);
    // Hides a configuration file of this machine (a whiteout in the upper layer).
    if (!p.has_config && unlink(p.config.c_str()) < 0 && errno != ENOENT)
        return fail("hide", p.config);
    if (mount(p.run_source.c_str(), p.run_target.c_str(), nullptr, MS_BIND, nullptr) < 0)
        return fail("bind mount on", p.run_target);
    if (!p.dev_options.empty()) {
        if (mount("overlay", "/dev", "overlay", 0, p.dev_options.c_str()) < 0)
            return fail("mount overlay on", "/dev");
        // /dev/log is often a symlink, which mount would follow out of /dev. Removing it touches
        // only the upper layer, and the plain file created next serves as the target a bind mount
        // needs.
        if (unlink("/dev/log") < 0 && errno != ENOENT)
            return fail("remove", "/dev/log");
        int fd = open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("create", "/dev/log");
        close(fd);
        if (mount(p.log_socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) < 0)
            return fail("bind mount on", "/dev/log");
    }
    if (!p.kmsg.empty() && mount(p.fifo.c_str(), p.kmsg.c_str(), nullptr, MS_BIND, nullptr) < 0)
        return fail("bind mount on", p.kmsg);
    if (p.private_network) {
        if (unshare(CLONE_NEWNET) < 0)
            return fail("unshare", "CLONE_NEWNET");
        // Opened after unshare, since a socket belongs to the network namespace it was created in.
        // A new namespace starts with lo down; its flags are read first so that only IFF_UP
        // changes.
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr {};
        std::memcpy(ifr.ifr_name, "lo", 3);
        bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = up && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
        if (sock >= 0)
            close(sock);
        if (!up)
            return fail("bring up", "lo");
    }
    return true;
}

namespace {

// Runs the namespace set-up in a throwaway child and directory.
bool probe_namespaces(std::string *why)
{
    std::string dir = make_temp_dir();
    std::string ns = dir + "/ns";
    make_ns_dirs(ns);
    make_dir(dir + "/run");
    bool ok = false;
    ns_plan plan = make_plan(dir, ns, false);
    int pipefd[2];
    if (mkfifo(plan.fifo.c_str(), 0644) < 0 || pipe2(pipefd, O_CLOEXEC) < 0) {
        *why = std::string("cannot prepare the probe: ") + std::strerror(errno);
    } else {
        // unshare and the mounts act on the calling process, so a child takes them. It leaves by
        // _exit, which runs no exit handlers and flushes no stdio buffers copied from the parent.
        pid_t child = fork();
        if (child == 0) {
            char err[200] = "";
            int sock = bind_log_socket(plan.log_socket);
            if (sock < 0)
                std::snprintf(err, sizeof err, "bind %s: %s", plan.log_socket.c_str(), std::strerror(errno));
            else if (setup_namespace(plan, err, sizeof err))
                _exit(0);
            (void)!::write(pipefd[1], err, std::strlen(err));
            _exit(1);
        }
        // While the parent held a write end, read would never see end of file from a child that
        // succeeds and writes nothing.
        close(pipefd[1]);
        char err[200] = "";
        ssize_t n = read(pipefd[0], err, sizeof err - 1);
        err[n > 0 ? n : 0] = '\0';
        close(pipefd[0]);
        int status = 0;
        if (child > 0)
            waitpid(child, &status, 0);
        ok = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok)
            *why = child < 0 ? std::string("fork: ") + std::strerror(errno) : std::string(err);
    }
    // The child has been reaped, and its mounts went with its namespace, so this removes plain
    // directories and not what was mounted on them.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok;
}

}   // namespace

bool namespaces_available(std::string *why)
{
    // Declared before ok, whose one-time initialisation fills it in; it stays empty when the probe
    // succeeds.
    static std::string reason;
    static const bool ok = probe_namespaces(&reason);
    *why = reason;
    return ok;
}
