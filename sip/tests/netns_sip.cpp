// netns_sip.cpp - two network namespaces joined by a veth pair.

#include "netns_sip.h"

#include <unistd.h>

namespace {

constexpr const char *UNSHARE = "/usr/bin/unshare";
constexpr const char *NSENTER = "/usr/bin/nsenter";
constexpr const char *IP = "/usr/sbin/ip";

std::vector<std::string> enter(pid_t pid)
{
    return {NSENTER, "-t", std::to_string(pid), "-n"};
}

int run_in(pid_t pid, const std::string &command, const std::string &dir, std::string *err)
{
    std::vector<std::string> argv = enter(pid);
    argv.insert(argv.end(), {"/bin/sh", "-ec", command});
    run_result r = run_program(argv, dir);
    if (r.status != 0)
        *err = command + ": " + r.err;
    return r.status;
}

}   // namespace

std::string netns_missing()
{
    if (geteuid() != 0)
        return "network namespaces need root";
    for (const char *p : {UNSHARE, NSENTER, IP})
        if (access(p, X_OK) != 0)
            return std::string(p) + " is missing (Debian packages util-linux, iproute2)";
    return std::string();
}

netns_pair::netns_pair() : dir_("/tmp")
{
    if (!registrar_.start({UNSHARE, "-n", "/bin/sleep", "3600"}, dir_, "/dev/null", "/dev/null")
        || !host_.start({UNSHARE, "-n", "/bin/sleep", "3600"}, dir_, "/dev/null", "/dev/null")) {
        why = "cannot start the namespaces' holders";
        return;
    }
    // unshare execs sleep once the namespace is made: wait for that.
    auto in_own_net = [](pid_t pid) {
        char a[64] = "", b[64] = "";
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), a, sizeof a - 1);
        ssize_t m = readlink("/proc/self/ns/net", b, sizeof b - 1);
        return n > 0 && m > 0 && std::string(a, n) != std::string(b, m)
               && read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    };
    if (!wait_for([&] { return in_own_net(registrar_.pid) && in_own_net(host_.pid); })) {
        why = "the namespaces' holders did not start";
        return;
    }
    std::string host = std::to_string(host_.pid);
    if (run_in(registrar_.pid,
               std::string(IP) + " link set lo up; " + IP + " link add rw0 type veth peer name rw1 netns " + host
                   + "; " + IP + " addr add " + NETNS_REGISTRAR + "/24 dev rw0; " + IP + " link set rw0 up",
               dir_, &why) != 0)
        return;
    if (run_in(host_.pid,
               std::string(IP) + " link set lo up; " + IP + " addr add " + NETNS_HOST + "/24 dev rw1; " + IP
                   + " link set rw1 up; " + IP + " route add default via " + NETNS_REGISTRAR,
               dir_, &why) != 0)
        return;
    ok = true;
}

std::vector<std::string> netns_pair::registrar_side() const
{
    return enter(registrar_.pid);
}

std::vector<std::string> netns_pair::host_side() const
{
    return enter(host_.pid);
}

int netns_pair::on_host(const std::string &command)
{
    return run_in(host_.pid, command, dir_, &why);
}
