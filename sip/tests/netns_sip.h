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

// Why the namespaces cannot be made here (no root, no ip or nsenter);
// empty when they can.
std::string netns_missing();
