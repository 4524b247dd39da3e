// frames.h - captured frames built byte by byte for the capture's tests:
// UDP and TCP in IPv4 and IPv6 (whole, or one piece of a fragmented
// datagram), behind Ethernet (with VLAN tags) or Linux cooked headers.
// Addresses are 192.0.2.2 -> 192.0.2.1 and 2001:db8::2 -> 2001:db8::1 (::2
// -> ::1 with a hop-by-hop header); ports 5060 -> 5060, TCP 40000 -> 5060.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

inline void put16(bytes &b, std::size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

inline void put32(bytes &b, std::size_t at, uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

inline bytes udp(const std::string &payload)
{
    bytes b(8);
    put16(b, 0, 5060);
    put16(b, 2, 5060);
    put16(b, 4, static_cast<unsigned>(8 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline bytes tcp(uint32_t seq, const std::string &payload, unsigned char flags = 0x18)
{
    bytes b(20);
    put16(b, 0, 40000);
    put16(b, 2, 5060);
    put32(b, 4, seq);
    b[12] = 5 << 4;
    b[13] = flags;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// fragment: the IPv4 flags and fragment offset field.
inline bytes ipv4(int proto, const bytes &l4, unsigned fragment = 0, unsigned id = 1, unsigned char src = 2)
{
    bytes b(20);
    b[0] = 0x45;
    put16(b, 2, static_cast<unsigned>(20 + l4.size()));
    put16(b, 4, id);
    put16(b, 6, fragment);
    b[8] = 64;
    b[9] = static_cast<unsigned char>(proto);
    b[12] = 192, b[13] = 0, b[14] = 2, b[15] = src;
    b[16] = 192, b[17] = 0, b[18] = 2, b[19] = 1;
    unsigned long sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += static_cast<unsigned>(b[i] << 8 | b[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(b, 10, static_cast<unsigned>(~sum & 0xffff));
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// IPv6 with a hop-by-hop options header in front of the transport.
inline bytes ipv6(int proto, const bytes &l4)
{
    bytes b(40 + 8);
    b[0] = 0x60;
    put16(b, 4, static_cast<unsigned>(8 + l4.size()));
    b[6] = 0;   // hop-by-hop
    b[7] = 64;
    b[8 + 15] = 2;
    b[24 + 15] = 1;
    b[40] = static_cast<unsigned char>(proto);
    b[41] = 0;   // 8 bytes long
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// IPv6 carrying one piece of a fragmented datagram: offset in bytes.
inline bytes ipv6_piece(const bytes &piece, std::size_t offset, bool more, uint32_t id = 7)
{
    bytes b(40 + 8);
    b[0] = 0x60;
    put16(b, 4, static_cast<unsigned>(8 + piece.size()));
    b[6] = 44;   // fragment header
    b[7] = 64;
    b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[8 + 15] = 2;
    b[24] = 0x20, b[25] = 0x01, b[26] = 0x0d, b[27] = 0xb8, b[24 + 15] = 1;
    b[40] = 17;
    put16(b, 42, static_cast<unsigned>(offset) | (more ? 1 : 0));
    put32(b, 44, id);
    b.insert(b.end(), piece.begin(), piece.end());
    return b;
}

// One piece of a datagram (UDP header and payload), IPv4 or IPv6, given by
// its byte range.
struct piece {
    std::size_t from;
    std::size_t to;   // one past the end; 0: to the end of the datagram
    bool more;        // "more fragments"
};

inline bytes fragment(bool v6, const bytes &datagram, const piece &p, unsigned id = 7)
{
    std::size_t to = p.to ? std::min(p.to, datagram.size()) : datagram.size();
    bytes part(datagram.begin() + static_cast<long>(p.from), datagram.begin() + static_cast<long>(to));
    if (v6)
        return ipv6_piece(part, p.from, p.more, id);
    return ipv4(17, part, (p.more ? 0x2000 : 0) | static_cast<unsigned>(p.from / 8), id);
}

inline bytes ethernet(const bytes &ip, bool vlan = false)
{
    bytes b(12, 0);
    if (vlan) {
        b.push_back(0x81), b.push_back(0x00), b.push_back(0x00), b.push_back(0x07);
    }
    b.push_back(ip[0] >> 4 == 6 ? 0x86 : 0x08);
    b.push_back(ip[0] >> 4 == 6 ? 0xdd : 0x00);
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
}

// Linux cooked v1 or v2 whose protocol field holds words[0] (none: the
// EtherType of the IP version), the other 16-bit words lying between the
// header and the IP packet: {0x8100, 0x000a, 0x0800} is a tag libpcap put
// back (or, to the kernel's filter, the inner tag of a double-tagged frame
// received), {0x88a8} a double-tagged frame sent as the filter sees it.
inline bytes cooked(const bytes &ip, bool v2, const std::vector<unsigned> &words = {})
{
    bytes b(v2 ? 20 : 16, 0);
    put16(b, v2 ? 0 : 14, words.empty() ? (ip[0] >> 4 == 6 ? 0x86dd : 0x0800) : words[0]);
    for (std::size_t i = 1; i < words.size(); i++) {
        b.push_back(static_cast<unsigned char>(words[i] >> 8));
        b.push_back(static_cast<unsigned char>(words[i]));
    }
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
}

// Ethernet with an 802.1ad tag outside an 802.1Q one.
inline bytes qinq(const bytes &ip)
{
    bytes inner = ethernet(ip, true);
    bytes b(inner.begin(), inner.begin() + 12);
    b.push_back(0x88), b.push_back(0xa8), b.push_back(0x00), b.push_back(0x64);
    b.insert(b.end(), inner.begin() + 12, inner.end());
    return b;
}
