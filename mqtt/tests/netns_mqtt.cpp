// netns_mqtt.cpp - the broker's network namespace (netns_mqtt.h).

#include "netns_mqtt.h"

#include <sstream>

#include <unistd.h>

namespace {

constexpr const char *UNSHARE = "/usr/bin/unshare";
constexpr const char *NSENTER = "/usr/bin/nsenter";
constexpr const char *IP = "/usr/sbin/ip";
constexpr const char *NFT = "/usr/sbin/nft";

}   // namespace

std::string netns_mqtt_missing()
{
    if (geteuid() != 0)
        return "network namespaces need root";
    for (const char *p : {UNSHARE, NSENTER, IP, NFT})
        if (access(p, X_OK) != 0)
            return std::string(p) + " is missing (Debian packages util-linux, iproute2, nftables)";
    return std::string();
}

netns_mqtt::netns_mqtt()
{
    if (!holder_.start({UNSHARE, "-n", "/bin/sleep", "3600"}, "/tmp", "/dev/null", "/dev/null")) {
        why = "cannot start the namespace's holder";
        return;
    }
    // unshare execs sleep once the namespace is made.
    if (!wait_for([&] { return read_file("/proc/" + std::to_string(holder_.pid) + "/comm") == "sleep\n"; })) {
        why = "the namespace's holder did not start";
        return;
    }
    ok = run(std::string(IP) + " link set lo up && " + IP + " addr add " + BROKER_ADDRESS + "/32 dev lo");
}

std::vector<std::string> netns_mqtt::enter() const
{
    return {NSENTER, "-t", std::to_string(holder_.pid), "-n"};
}

bool netns_mqtt::run(const std::string &command, std::string *out)
{
    std::vector<std::string> argv = enter();
    argv.insert(argv.end(), {"/bin/sh", "-ec", command});
    run_result r = run_program(argv, "/tmp");
    if (out)
        *out = r.out;
    if (r.status != 0)
        why = command + ": " + r.err;
    return r.status == 0;
}

// The input hook sees what the namespace sends to its own addresses; a
// dropped SYN leaves the connection attempt waiting, as on a dead network.
// The SYNs of one attempt (its retransmissions) share a source port.
bool netns_mqtt::watch_broker(int port, bool drop)
{
    std::string p = std::to_string(port);
    std::string out;
    bool made = run(std::string(NFT) + " add table ip rw && " + NFT
                        + " add set ip rw attempts '{ type inet_service; flags dynamic; }' && " + NFT
                        + " add chain ip rw in '{ type filter hook input priority 0; }' && " + NFT
                        + " add rule ip rw in ip daddr " + BROKER_ADDRESS + " tcp dport " + p
                        + " tcp flags '& (syn | ack) == syn' add @attempts '{ tcp sport }'",
                    nullptr);
    if (!made || !drop)
        return made;
    if (!run(std::string(NFT) + " --echo --handle add rule ip rw in ip daddr " + BROKER_ADDRESS + " tcp dport " + p
                 + " drop",
             &out))
        return false;
    std::size_t at = out.rfind("# handle ");
    handle_ = at == std::string::npos ? -1 : std::stoi(out.substr(at + 9));
    return handle_ >= 0;
}

bool netns_mqtt::stop_dropping()
{
    return run(std::string(NFT) + " delete rule ip rw in handle " + std::to_string(handle_));
}

int netns_mqtt::attempts()
{
    std::string out;
    if (!run(std::string(NFT) + " -j list set ip rw attempts", &out))
        return -1;
    // Each element is a source port: count the numbers in the "elem" list.
    std::size_t at = out.find("\"elem\"");
    if (at == std::string::npos)
        return 0;
    std::size_t end = out.find(']', at);
    int n = 0;
    bool in_number = false;
    for (std::size_t i = at; i < end && i < out.size(); i++) {
        bool digit = out[i] >= '0' && out[i] <= '9';
        n += digit && !in_number;
        in_number = digit;
    }
    return n;
}
