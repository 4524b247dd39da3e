// container.cpp - the container's life cycle: the cached root, its boot
// under systemd-nspawn, commands inside it, a reboot and the stop.
#include "container.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int BOOT_MS = 120000;   // from nspawn's start to a running system
constexpr int STOP_MS = 30000;    // an orderly shutdown, before SIGKILL

void pause_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Reaps pid (its status in *status) once it ends; false if it still runs
// after STOP_MS.
bool reaped_in_stop_time(pid_t pid, int *status)
{
    const long end = now_ms() + STOP_MS;
    while (waitpid(pid, status, WNOHANG) != pid) {
        if (now_ms() >= end)
            return false;
        pause_ms(50);
    }
    return true;
}

// The first child of pid whose command name is comm ("" for any), or -1.
pid_t child_of(pid_t pid, const std::string &comm)
{
    std::istringstream kids(read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t kid; kids >> kid;) {
        std::string name = read_text("/proc/" + std::to_string(kid) + "/comm");
        if (comm.empty() || name == comm + "\n")
            return kid;
    }
    return -1;
}

// This process's cgroup in the cgroup2 hierarchy ("/" at its root), or "".
std::string own_cgroup()
{
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 3, "0::") == 0)
            return line.substr(3);
    return "";
}

// This machine's apt sources, as files that mmdebstrap pastes into the
// root's own sources.
std::vector<std::string> apt_source_files()
{
    std::vector<std::string> files;
    std::error_code ec;
    if (fs::file_size("/etc/apt/sources.list", ec) > 0 && !ec)
        files.push_back("/etc/apt/sources.list");
    std::vector<std::string> parts;
    for (const auto &e : fs::directory_iterator("/etc/apt/sources.list.d", ec)) {
        const std::string name = e.path().string();
        const std::string ext = e.path().extension().string();
        if (ext == ".list" || ext == ".sources")
            parts.push_back(name);
    }
    std::sort(parts.begin(), parts.end());
    files.insert(files.end(), parts.begin(), parts.end());
    return files;
}

// The code name of this machine's release ("bookworm"), from os-release.
std::string release_codename()
{
    std::istringstream lines(read_text("/etc/os-release"));
    const std::string key = "VERSION_CODENAME=";
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return "";
}

} // namespace

std::string container_unavailable()
{
    if (geteuid() != 0)
        return "booting a container needs root";
    const struct {
        const char *program;
        const char *package;
    } tools[] = {
        {"mmdebstrap", "mmdebstrap"}, {"systemd-nspawn", "systemd-container"}, {"nsenter", "util-linux"},
        {"unshare", "util-linux"},    {"timeout", "coreutils"},
    };
    for (const auto &t : tools)
        if (find_program(t.program).empty())
            return std::string(t.program) + " is not installed (package " + t.package + ")";
    if (release_codename().empty())
        return "no VERSION_CODENAME in /etc/os-release: not a Debian release to build a root of";
    return "";
}

bool ensure_root(const std::string &tar, std::vector<std::string> packages, std::string *log)
{
    std::sort(packages.begin(), packages.end());
    packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
    std::string list;
    for (const std::string &p : packages)
        list += (list.empty() ? "" : ",") + p;
    const std::string stamp = tar + ".packages";
    if (fs::exists(tar) && read_text(stamp) == list + "\n")
        return true;

    // Debian's own kamailio service (its example configuration on port
    // 5060) and apt's timers are no part of the tests.
    const std::string tmp = tar + ".tmp";
    std::vector<std::string> argv = {
        "mmdebstrap", "--variant=apt", "--format=tar", "--include=" + list,
        "--customize-hook=chroot \"$1\" systemctl mask kamailio.service apt-daily.timer apt-daily-upgrade.timer",
        release_codename(), tmp};
    for (const std::string &f : apt_source_files())
        argv.push_back(f);
    command_result r = run_command(argv);
    if (r.err.size() > 4000)
        r.err.erase(0, r.err.size() - 4000);
    *log = describe(r);
    if (r.status != 0)
        return false;
    std::error_code ec;
    fs::rename(tmp, tar, ec);
    return !ec && write_text(stamp, list + "\n");
}

bool container::boot(const std::string &tar, const std::string &dir, std::string *why)
{
    // What a killed run left there goes first.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::create_directories(dir + "/root", ec)) {
        *why = "cannot make " + dir + "/root";
        return false;
    }
    dir_ = dir;
    root_ = dir_ + "/root";
    std::string own = own_cgroup();
    if (own.empty()) {
        *why = "no cgroup2 line in /proc/self/cgroup";
        return false;
    }
    cgroup_ = (own == "/" ? "" : own) + "/rwtest" + std::to_string(getpid());
    // What a killed run of the same pid left there goes too.
    if (!remove_cgroup(why))
        return false;
    command_result r = run_command({"tar", "-C", root_, "-xf", tar});
    if (r.status != 0) {
        *why = "cannot unpack " + tar + "\n" + describe(r);
        return false;
    }

    return launch(why);
}

bool container::launch(std::string *why)
{
    static const char script[] = R"sh(set -e
mount -t tmpfs -o mode=0755 tmpfs /run
if [ "$(stat -f -c %T /sys/fs/cgroup)" != cgroup2fs ]; then
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
fi
mkdir "/sys/fs/cgroup$3"
echo $$ >"/sys/fs/cgroup$3/cgroup.procs"
exec systemd-nspawn --quiet --boot --register=no --keep-unit --private-network --link-journal=no \
    --console=read-only -M "$2" -D "$1"
)sh";
    const std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid",
                                           "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c", script, "sh",
                                           root_, "rwtest" + std::to_string(getpid()), cgroup_};
    std::vector<char *> args = exec_args(argv);
    const std::string console_path = dir_ + "/console";
    pid_t pid = fork();
    if (pid < 0) {
        *why = "cannot fork";
        return false;
    }
    if (pid == 0) {
        exec_in_child(args, dir_, console_path, console_path, true);
        _exit(127);
    }
    unshare_ = pid;
    return wait_up(why);
}

pid_t container::leader() const
{
    if (unshare_ < 0)
        return -1;
    pid_t nspawn = child_of(unshare_, "systemd-nspawn");
    return nspawn < 0 ? -1 : child_of(nspawn, "systemd");
}

bool container::wait_up(std::string *why)
{
    const long end = now_ms() + BOOT_MS;
    leader_ = -1;
    while (now_ms() < end) {
        int status = 0;
        if (waitpid(unshare_, &status, WNOHANG) == unshare_) {
            unshare_ = -1;
            *why = "systemd-nspawn ended:\n" + console();
            return false;
        }
        pid_t l = leader();
        if (l > 0) {
            leader_ = l;
            // Fails while the new system is too young to answer.
            command_result r = sh("systemctl is-system-running --wait", 60);
            if (r.out == "running\n")
                return true;
            if (r.out == "degraded\n") {
                *why = "the system is degraded:\n" + sh("systemctl --failed --no-pager").out;
                return false;
            }
        }
        pause_ms(100);
    }
    *why = "the container did not come up in " + std::to_string(BOOT_MS / 1000) + " s:\n" + console();
    return false;
}

// nspawn ends when the container reboots, with status 133 for its caller
// to start it again, as systemd-nspawn@.service does.
bool container::reboot(std::string *why)
{
    (void)sh("systemctl reboot", 30);
    int status = 0;
    if (!reaped_in_stop_time(unshare_, &status)) {
        *why = "the container did not go down for the reboot:\n" + console();
        return false;
    }
    unshare_ = -1;
    leader_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 133) {
        *why = "systemd-nspawn ended with status " + std::to_string(status) + ", not for a reboot:\n" + console();
        return false;
    }
    // The new boot starts in a cgroup tree made anew, as a machine's does.
    return remove_cgroup(why) && launch(why);
}

void container::stop()
{
    if (unshare_ > 0) {
        pid_t nspawn = child_of(unshare_, "systemd-nspawn");
        if (nspawn > 0)
            kill(nspawn, SIGTERM);
        int status = 0;
        if (!reaped_in_stop_time(unshare_, &status)) {
            // nspawn dies with unshare (--kill-child), and every process
            // of the container with nspawn, the init of its PID namespace.
            kill(unshare_, SIGKILL);
            while (waitpid(unshare_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        unshare_ = -1;
        leader_ = -1;
    }
    if (!cgroup_.empty()) {
        std::string why;
        (void)remove_cgroup(&why);
        cgroup_.clear();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}

// Removes the container's cgroup tree once no process is left in it (the
// processes of a stopped container may take a moment to be gone).
bool container::remove_cgroup(std::string *why) const
{
    static const char script[] = R"sh(set -e
if [ "$(stat -f -c %T /sys/fs/cgroup)" != cgroup2fs ]; then
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
fi
if [ -d "/sys/fs/cgroup$1" ]; then
    find "/sys/fs/cgroup$1" -depth -type d -exec rmdir {} +
fi
)sh";
    const long end = now_ms() + STOP_MS;
    command_result r;
    do {
        r = run_command({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                         cgroup_});
        if (r.status == 0)
            return true;
        pause_ms(100);
    } while (now_ms() < end);
    *why = "cannot remove the container's cgroup " + cgroup_ + "\n" + describe(r);
    return false;
}

command_result container::sh(const std::string &script, int timeout_s) const
{
    if (leader_ < 0) {
        command_result none;
        none.err = "no container";
        return none;
    }
    return run_command({"timeout", "-k", "5", std::to_string(timeout_s), "nsenter", "-t", std::to_string(leader_),
                        "-a", "--", "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                        "HOME=/root", "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c", script});
}

std::string container::console() const
{
    std::string text = read_text(dir_ + "/console");
    if (text.size() > 6000)
        text.erase(0, text.size() - 6000);
    return text;
}

bool container::wait_until(const std::string &script, int timeout_ms) const
{
    const long end = now_ms() + timeout_ms;
    do {
        if (sh(script, 30).status == 0)
            return true;
        pause_ms(100);
    } while (now_ms() < end);
    return false;
}
