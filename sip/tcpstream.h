// tcpstream.h - captured mode's TCP reassembly: SIP messages read from the
// segments of each connection, in a small bounded table.
#pragma once

#include "sipmsg.h"

#include <cstddef>
#include <cstdint>

// One direction of a TCP connection: its addresses (IPv4 in the first four
// bytes) and ports.
struct flow_key {
    unsigned char src[16];
    unsigned char dst[16];
    uint16_t sport;
    uint16_t dport;
};

// Takes the TCP segment (header and payload, len bytes) of one direction of
// a connection, and calls invite_h for every new INVITE whole in its stream.
// A segment that does not continue its stream starts it again, a header
// block that is not SIP (the middle of a message) is passed over, and FIN
// or RST forgets the stream. At most MAX_STREAMS are followed (the least
// recently used is forgotten first), each with MAX_STREAM_BYTES unread.
constexpr std::size_t MAX_STREAMS = 64;         // TCP connections followed at once
constexpr std::size_t MAX_STREAM_BYTES = 65536; // unread bytes kept per connection
void tcp_segment_take(const flow_key &key, const unsigned char *tcp, std::size_t len, new_invite_h *invite_h);

// Forgets every TCP stream followed so far.
void tcp_streams_reset();
