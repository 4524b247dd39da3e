// packets.h - captured mode's layers 2 to 4: a captured frame taken apart
// down to its UDP datagram or TCP segment, fragmented datagrams put
// together again, and the SIP messages in them handed on.
#pragma once

#include "sipmsg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Where packet_take hands on what it finds.
struct packet_target {
    std::vector<int> ports;            // UDP and TCP ports of SIP; empty: every port
    new_invite_h *invite_h = nullptr;  // called for every new INVITE
};

// A fragmented IPv4 or IPv6 datagram is held until its last piece has come,
// at most REASSEMBLY_MS after its first, in a table of MAX_REASSEMBLIES
// (the oldest is given up first when it is full). Fragments that overlap
// (other than the same one seen twice) give up the whole datagram, as the
// receiving host's stack does.
constexpr std::size_t MAX_REASSEMBLIES = 32;   // fragmented datagrams put together at once
constexpr std::size_t MAX_FRAGMENTS = 64;      // pieces of one datagram
constexpr std::size_t MAX_DATAGRAM = 65535;    // bytes of one datagram, behind its IP header
constexpr uint64_t REASSEMBLY_MS = 10000;      // time from a datagram's first piece to its last

// Takes one captured frame of link type dlt (a DLT_ value): Ethernet,
// Linux cooked (v1 and v2), BSD loopback or raw IP, with 802.1Q and 802.1ad
// tags; IPv4 or IPv6, with IPv6 extension headers; UDP (fragmented or not)
// or TCP (tcpstream.h) on one of the target's ports. Calls the target's
// invite_h for every new INVITE in it. now_ms is a monotonic clock.
void packet_take(const packet_target &to, int dlt, const unsigned char *frame, std::size_t len, uint64_t now_ms);

// Forgets every datagram being put together and every TCP stream.
void packets_reset();
