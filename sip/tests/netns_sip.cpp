// netns_sip.cpp - two network namespaces joined by a veth pair.

#include "netns_sip.h"

#include <cstdlib>

#include <unistd.h>

namespace {

// Builds throwaway network namespaces, each kept alive by a sleeping child whose pid is the handle
// for everything done to it. The constructors start the holders, wait until each sits in its own
// namespace, then run one shell script per namespace to set up links, addresses and routes; ok
// turns true only after the last script succeeds, otherwise why holds the reason. The side methods
// turn a holder's pid into a command prefix, and the two rig functions hand those prefixes to a
// sip_rig so that its programs start inside the namespaces.
constexpr const char *UNSHARE = "/usr/bin/unshare";
constexpr const char *NSENTER = "/usr/bin/nsenter";
constexpr const char *IP = "/usr/sbin/ip";
constexpr const char *NFT = "/usr/sbin/nft";
constexpr const char *SYSCTL = "/usr/sbin/sysctl";

// Joins only the network namespace (-n), so a command run this way still sees the test's own files
// and processes.
std::vector<std::string> enter(pid_t pid)
{
    return {NSENTER, "-t", std::to_string(pid), "-n"};
}

// The shell's -e stops at the first failing command, so scripts can chain steps with ";" and still
// report a failure. *err is written only when the status is not 0.
int run_in(pid_t pid, const std::string &command, const std::string &dir, std::string *err)
{
    std::vector<std::string> argv = enter(pid);
    argv.insert(argv.end(), {"/bin/sh", "-ec", command});
    run_result r = run_program(argv, dir);
    if (r.status != 0)
        *err = command + ": " + r.err;
    return r.status;
}

// unshare execs sleep once the namespace is made: waits for that.
bool holders_started(const std::vector<pid_t> &pids)
{
    // Before unshare has done its work the child's ns/net link equals the test's own, and entering
    // it then would change the test's network. readlink adds no terminator, hence the strings
    // built from n and m; a vanished process gives -1 and counts as not ready.
    auto in_own_net = [](pid_t pid) {
        char a[64] = "", b[64] = "";
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), a, sizeof a - 1);
        ssize_t m = readlink("/proc/self/ns/net", b, sizeof b - 1);
        return n > 0 && m > 0 && std::string(a, n) != std::string(b, m)
               && read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    };
    return wait_for([&] {
        for (pid_t p : pids)
            if (!in_own_net(p))
                return false;
        return true;
    });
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
    if (!holders_started({registrar_.pid, host_.pid})) {
        why = "the namespaces' holders did not start";
        return;
    }
    std::string host = std::to_string(host_.pid);
    // Must run before the host's script: it creates both ends of the pair and puts rw1 straight
    // into the host's namespace by pid.
    if (run_in(registrar_.pid,
               std::string(IP) + " link set lo up; " + IP + " link add rw0 type veth peer name rw1 netns " + host
                   + "; " + IP + " addr add " + NETNS_REGISTRAR + "/24 dev rw0; " + IP + " link set rw0 up",
               dir_, &why) != 0)
        return;
    // The default route comes last because its gateway is reachable only once rw1 has its address
    // and is up.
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

// A failure replaces why with the command and its error output; ok stays as the constructor left
// it.
int netns_pair::on_host(const std::string &command)
{
    return run_in(host_.pid, command, dir_, &why);
}

std::string netns_nat_missing()
{
    std::string why = netns_missing();
    if (why.empty() && access(NFT, X_OK) != 0)
        why = std::string(NFT) + " is missing (Debian package nftables)";
    return why;
}

netns_nat::netns_nat(int udp_timeout, int tcp_timeout) : dir_("/tmp")
{
    for (child_process *p : {&home_, &router_, &provider_})
        if (!p->start({UNSHARE, "-n", "/bin/sleep", "3600"}, dir_, "/dev/null", "/dev/null")) {
            why = "cannot start the namespaces' holders";
            return;
        }
    if (!holders_started({home_.pid, router_.pid, provider_.pid})) {
        why = "the namespaces' holders did not start";
        return;
    }
    // Everything the router needs goes into one script, and the links come first because the home
    // and provider scripts below configure hh0 and pp0. The counters match by size on packets
    // entering from rh0: UDP length 12 is an 8-byte header plus 4 bytes, IP length 56 is 20 + 32 +
    // 4, so any other packet of that size counts too. Both UDP time-outs are set because conntrack
    // uses the stream one once traffic has flowed both ways.
    const std::string ip = IP;
    // The router: home side rh0 (192.0.2.1), public side rp0 (198.51.100.1),
    // masquerading what leaves rp0, its bindings' time-outs its own (the
    // conntrack time-outs are per namespace).
    std::string router = ip + " link set lo up; " + ip + " link add rh0 type veth peer name hh0 netns "
                       + std::to_string(home_.pid) + "; " + ip + " link add rp0 type veth peer name pp0 netns "
                       + std::to_string(provider_.pid) + "; " + ip + " addr add " + NAT_ROUTER_HOME
                       + "/24 dev rh0; " + ip + " addr add " + NAT_ROUTER_PUBLIC + "/24 dev rp0; " + ip
                       + " link set rh0 up; " + ip + " link set rp0 up; " + SYSCTL
                       + " -q -w net.ipv4.ip_forward=1; " + NFT
                       + " -f - <<'EOF'\n"
                         "table ip home {\n"
                         "  counter crlf_udp {\n  }\n"
                         "  counter crlf_tcp {\n  }\n"
                         "  chain forward {\n    type filter hook forward priority 0;\n"
                         "    iifname \"rh0\" udp length 12 counter name \"crlf_udp\"\n"
                         "    iifname \"rh0\" meta l4proto tcp ip length 56 counter name \"crlf_tcp\"\n  }\n"
                         "  chain post {\n    type nat hook postrouting priority 100;\n"
                         "    oifname \"rp0\" masquerade\n  }\n"
                         "}\n"
                         "EOF\n"
                       + SYSCTL + " -q -w net.netfilter.nf_conntrack_udp_timeout=" + std::to_string(udp_timeout)
                       + " net.netfilter.nf_conntrack_udp_timeout_stream=" + std::to_string(udp_timeout)
                       + " net.netfilter.nf_conntrack_tcp_timeout_established=" + std::to_string(tcp_timeout);
    if (run_in(router_.pid, router, dir_, &why) != 0)
        return;
    if (run_in(home_.pid,
               ip + " link set lo up; " + ip + " addr add " + NAT_HOME + "/24 dev hh0; " + ip + " link set hh0 up; "
                   + ip + " route add default via " + NAT_ROUTER_HOME,
               dir_, &why) != 0)
        return;
    if (run_in(provider_.pid,
               ip + " link set lo up; " + ip + " addr add " + NAT_PROVIDER + "/24 dev pp0; " + ip + " link set pp0 up",
               dir_, &why) != 0)
        return;
    ok = true;
}

std::vector<std::string> netns_nat::home_side() const
{
    return enter(home_.pid);
}

std::vector<std::string> netns_nat::provider_side() const
{
    return enter(provider_.pid);
}

// A running total since the router was set up, so callers subtract an earlier reading. The
// transport completes the counter's name, and one other than "udp" or "tcp" makes nft fail and
// gives -1.
long netns_nat::keepalives_forwarded(const std::string &transport)
{
    std::vector<std::string> argv = enter(router_.pid);
    argv.insert(argv.end(), {NFT, "list", "counter", "ip", "home", "crlf_" + transport});
    run_result r = run_program(argv, dir_);
    // "packets " is 8 characters long and atol stops at the next blank: "packets 3 bytes 96" gives
    // 3.
    std::size_t at = r.out.find("packets ");
    return r.status == 0 && at != std::string::npos ? std::atol(r.out.c_str() + at + 8) : -1;
}

// The prefixes carry the holder's pid as text, so ns must outlive whatever the rig starts with
// them. feed_wrapper is left alone; start_shipped in network_e2e_test.cpp puts ringwatch-sip on
// the host's side itself.
void rig_on_registrar_side(sip_rig &rig, const netns_pair &ns, const std::string &host, int port)
{
    rig.kamailio_wrapper = ns.registrar_side();
    rig.sipp_wrapper = ns.registrar_side();
    rig.kamailio_host = host;
    rig.kamailio_port = port;
}

void rig_behind_nat(sip_rig &rig, const netns_nat &ns, bool nathelper)
{
    rig.kamailio_wrapper = ns.provider_side();
    rig.sipp_wrapper = ns.provider_side();
    rig.feed_wrapper = ns.home_side();
    rig.kamailio_host = NAT_PROVIDER;
    rig.kamailio_port = 5060;
    // This replaces the whole list of defines, so others have to be added after this call.
    if (nathelper)
        rig.kamailio_defines = {"WITH_NATHELPER"};
}
