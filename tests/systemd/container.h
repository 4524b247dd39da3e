// container.h - a minimal Debian root booted with systemd as its init, for
// the tests of the installed package under a real systemd.
//
// The root is made once with mmdebstrap from this machine's own apt sources
// and kept as a tar file in the build tree (rebuilt when the list of
// packages changes); every run unpacks a fresh copy of it into a directory
// made anew (in the build tree, so that a killed run leaves one copy at
// most) and boots it with systemd-nspawn --boot, with no network but its
// own loopback (--private-network), in a mount and PID namespace
// of the run's own: there /run is a tmpfs, so nspawn's files never reach
// this machine's /run, and cgroup2 is mounted over /sys/fs/cgroup where the
// machine has the hybrid layout, which nspawn cannot use. Each container
// gets a cgroup of its own below the test's (removed when it stops): nspawn
// --keep-unit puts the container in payload/ below the cgroup nspawn runs
// in, so two containers started from one cgroup (two test runs at once)
// would share every unit's cgroup, and each one's systemd would find the
// other's processes there as pid 0 (systemctl kill then fails with EIO,
// and a stop waits on, or kills, the other's processes). Commands run in
// the container through nsenter into its PID 1. The container is stopped
// by pid when the object goes, and, since nspawn is the init of the run's
// PID namespace, ends with the test process too.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "command.h"

// Why containers cannot be booted here ("" when they can): not root, or a
// tool missing (named with its package).
std::string container_unavailable();

// Makes the root tar file at tar with these Debian packages (and what they
// depend on), unless the one there was made with the same list. *log gets
// mmdebstrap's output when it runs.
bool ensure_root(const std::string &tar, std::vector<std::string> packages, std::string *log);

class container {
public:
    container() = default;
    ~container() { stop(); }
    container(const container &) = delete;
    container &operator=(const container &) = delete;

    // Unpacks tar into dir/root (dir made anew) and boots it; waits until
    // systemd says the system is up. *why says what failed.
    bool boot(const std::string &tar, const std::string &dir, std::string *why);
    // "systemctl reboot" inside, then waits until the new boot is up.
    bool reboot(std::string *why);
    // Stops the container (SIGTERM to nspawn: an orderly shutdown; SIGKILL
    // after a while) and removes its directory.
    void stop();

    // Runs script with /bin/sh inside the container as root, in a clean
    // environment; gives up after timeout_s seconds (status 124).
    command_result sh(const std::string &script, int timeout_s = 120) const;
    // A path inside the container, as this machine sees it.
    std::string path(const std::string &inside) const { return root_ + inside; }
    // What systemd-nspawn printed so far (the container's console).
    std::string console() const;
    // Waits until script exits 0 inside the container, at most timeout_ms.
    bool wait_until(const std::string &script, int timeout_ms) const;

private:
    std::string dir_;    // the run's directory: root/, console
    std::string root_;   // dir_/root
    pid_t unshare_ = -1; // the parent of nspawn, outside the run's PID namespace
    pid_t leader_ = -1;  // the container's PID 1, as this machine sees it
    std::string cgroup_; // the container's own cgroup, below the cgroup2 root
    bool launch(std::string *why);   // starts nspawn on root_ and waits until the system is up
    pid_t leader() const;   // -1 while there is none
    bool wait_up(std::string *why);
    bool remove_cgroup(std::string *why) const;
};
