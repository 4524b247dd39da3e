// netns_sip.h - two network namespaces of a test's own, joined by a veth
// pair: the registrar's side (192.0.2.1/24) and ringwatch-sip's host
// (192.0.2.2/24, its default route via 192.0.2.1), as an ordinary host
// sees its PBX. Each is held by a sleeping process of the test; their
// interfaces end with them.
#pragma once

#include "harness_sip.h"

#include <string>
#include <vector>

constexpr const char *NETNS_REGISTRAR = "192.0.2.1";
constexpr const char *NETNS_HOST = "192.0.2.2";

class netns_pair {
public:
    netns_pair();
    netns_pair(const netns_pair &) = delete;
    netns_pair &operator=(const netns_pair &) = delete;
    bool ok = false;        // both namespaces and the link are up
    std::string why;        // else what failed
    // "nsenter -t PID -n": the words that run a command in one of them.
    std::vector<std::string> registrar_side() const;
    std::vector<std::string> host_side() const;
    // Runs a shell command in the host's namespace; its exit status.
    int on_host(const std::string &command);

private:
    child_process registrar_;
    child_process host_;
    std::string dir_;
};

// Three network namespaces as a home line sees its provider: "home"
// (ringwatch-sip on 192.0.2.10/24, its default route via the router), a
// "router" that masquerades the home network behind 198.51.100.1 with
// nftables and forgets a UDP binding after udp_timeout seconds (TCP after
// tcp_timeout), and the "provider" (198.51.100.20/24, no route to the home
// network: it reaches the home only through the router's bindings).
constexpr const char *NAT_HOME = "192.0.2.10";
constexpr const char *NAT_ROUTER_HOME = "192.0.2.1";
constexpr const char *NAT_ROUTER_PUBLIC = "198.51.100.1";
constexpr const char *NAT_PROVIDER = "198.51.100.20";

class netns_nat {
public:
    netns_nat(int udp_timeout, int tcp_timeout);
    netns_nat(const netns_nat &) = delete;
    netns_nat &operator=(const netns_nat &) = delete;
    bool ok = false;
    std::string why;
    std::vector<std::string> home_side() const;
    std::vector<std::string> provider_side() const;
    // Packets the router forwarded from the home network of a CRLF
    // keep-alive's size over "udp" (4 bytes of payload) or "tcp" (IP length
    // 56: 4 bytes behind a TCP header with timestamps); nftables counters,
    // -1 if they cannot be read.
    long keepalives_forwarded(const std::string &transport);

private:
    child_process home_;
    child_process router_;
    child_process provider_;
    std::string dir_;
};

// Why the namespaces cannot be made here (no root, no ip or nsenter);
// empty when they can.
std::string netns_missing();
// The same for netns_nat (nftables too).
std::string netns_nat_missing();

// Skips the test without the SIP peers or without what "missing" (one of
// the two above) names.
#define REQUIRE_NETNS(missing)                                            \
    do {                                                                  \
        REQUIRE_SIP_PEERS(false);                                         \
        std::string why_ns_ = (missing);                                  \
        if (!why_ns_.empty())                                             \
            GTEST_SKIP() << why_ns_;                                      \
    } while (0)

// Set before rig.start_kamailio(): its kamailio and sipp on the registrar's
// side of ns, kamailio listening on host:port there.
void rig_on_registrar_side(sip_rig &rig, const netns_pair &ns, const std::string &host, int port);
// kamailio and sipp on the provider's side (kamailio on NAT_PROVIDER:5060,
// with WITH_NATHELPER if nathelper: it records the REGISTER's source),
// ringwatch-sip at home behind the router.
void rig_behind_nat(sip_rig &rig, const netns_nat &ns, bool nathelper);
