// capture.h - captured mode: watching an interface with libpcap for SIP
// over UDP and TCP, sending nothing, and taking every INVITE without a To
// tag as a new call (packets.h takes the frames apart).
#pragma once

#include <string>
#include <vector>

struct feed_config;

// Opens the configured interface, filters the configured ports and hands
// every new INVITE to call_seen, inside libre's main loop. Returns 0 when
// the loop was stopped by SIGTERM or SIGINT, -1 on a fatal error (reported).
int capture_run(const feed_config *cfg);

// The capture filter for these ports on a link of type dlt: UDP and TCP on
// the ports, every piece of a fragmented UDP datagram (a later piece has
// no ports), and on Ethernet and Linux cooked links the same behind one or
// two VLAN tags (802.1Q, 802.1ad).
std::string capture_filter(const std::vector<int> &ports, int dlt);
