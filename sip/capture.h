// capture.h - captured mode: watching an interface with libpcap for SIP
// over UDP and TCP, sending nothing, and taking every INVITE without a To
// tag as a new call.
#pragma once

#include <cstddef>

struct feed_config;
struct sip_msg;

// Opens the configured interface, filters the configured ports and hands
// every new INVITE to call_seen, inside libre's main loop. Returns 0 when
// the loop was stopped by SIGTERM or SIGINT, -1 on a fatal error (reported).
int capture_run(const feed_config *cfg);

// What the capture does with each SIP message it decodes; call_seen for an
// INVITE without a To tag.
typedef void(capture_invite_h)(const struct sip_msg *msg);

// Takes one captured frame of link type dlt (a DLT_ value): Ethernet (with
// VLAN tags), Linux cooked (v1 and v2), BSD loopback or raw IP; IPv4 or
// IPv6; UDP or TCP. Calls invite_h for every INVITE request without a To
// tag in it. A TCP stream is followed per connection in a small bounded
// table, so that a message split across segments is still read; a segment
// that does not continue its stream starts it again, and a header block that
// is not SIP (the middle of a message) is passed over. Of a fragmented UDP
// datagram only the first fragment is read (the headers of a SIP message
// come first).
void capture_packet(int dlt, const unsigned char *frame, std::size_t len, capture_invite_h *invite_h);

// Forgets every TCP stream followed so far.
void capture_reset();
