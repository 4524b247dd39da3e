// packets.cpp - captured mode's layers 2 to 4: link headers and VLAN tags,
// IPv4 and IPv6 with their fragments put together, UDP and TCP.

#include "packets.h"
#include "tcpstream.h"

#include <re.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>

constexpr int PROTO_TCP = 6;
constexpr int PROTO_UDP = 17;
constexpr int PROTO_IPV6_FRAGMENT = 44;

struct fragment_range {
    std::size_t start;
    std::size_t end;
};

// One fragmented datagram being put together.
struct reassembly {
    bool used = false;
    unsigned char src[16] {};
    unsigned char dst[16] {};
    uint32_t id = 0;                 // IPv4's identification, or IPv6's
    int version = 0;
    int proto = 0;                   // what the pieces carry (UDP)
    uint64_t started_ms = 0;
    bool have_last = false;          // the piece without "more fragments" came
    std::size_t total = 0;           // the datagram's length, once have_last
    std::size_t received = 0;        // bytes of pieces taken
    std::size_t pieces = 0;
    fragment_range ranges[MAX_FRAGMENTS] {};
    std::vector<unsigned char> data;
};

static reassembly reassemblies[MAX_REASSEMBLIES];

// The header fields of one IP packet that the layers above need.
struct ip_packet {
    int version;
    unsigned char src[16];   // IPv4 in the first four bytes
    unsigned char dst[16];
};

static uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

static void release(reassembly *r)
{
    r->used = false;
    r->data.clear();
    r->data.shrink_to_fit();
}

// The datagram these pieces belong to, made when new: given up ones and those
// past their time are released on the way.
static reassembly *find_reassembly(const ip_packet &ip, uint32_t id, int proto, uint64_t now_ms)
{
    reassembly *found = nullptr;
    reassembly *oldest = nullptr;
    for (reassembly &r : reassemblies) {
        if (r.used && (now_ms - r.started_ms > REASSEMBLY_MS || now_ms < r.started_ms))
            release(&r);
        if (!r.used) {
            if (!oldest || oldest->used)
                oldest = &r;
            continue;
        }
        if (r.version == ip.version && r.id == id && r.proto == proto
            && std::memcmp(r.src, ip.src, sizeof r.src) == 0 && std::memcmp(r.dst, ip.dst, sizeof r.dst) == 0)
            found = &r;
        else if (!oldest || (oldest->used && r.started_ms < oldest->started_ms))
            oldest = &r;
    }
    if (found)
        return found;
    release(oldest);
    oldest->used = true;
    std::memcpy(oldest->src, ip.src, sizeof oldest->src);
    std::memcpy(oldest->dst, ip.dst, sizeof oldest->dst);
    oldest->id = id;
    oldest->version = ip.version;
    oldest->proto = proto;
    oldest->started_ms = now_ms;
    oldest->have_last = false;
    oldest->total = 0;
    oldest->received = 0;
    oldest->pieces = 0;
    return oldest;
}

// Adds the piece of n bytes at offset off (more: not the last) to r. True
// when the datagram is whole (r->data, r->total bytes); the caller then
// releases it. A piece that contradicts the others gives up the datagram.
static bool add_piece(reassembly *r, std::size_t off, const unsigned char *p, std::size_t n, bool more)
{
    std::size_t end = off + n;
    bool bad = n == 0 || end > MAX_DATAGRAM || (more && n % 8 != 0) || (r->have_last && end > r->total)
            || (!more && r->have_last && end != r->total);
    for (std::size_t i = 0; i < r->pieces && !bad; i++) {
        const fragment_range &q = r->ranges[i];
        if (!more && q.end > end)
            bad = true;
        else if (off < q.end && q.start < end) {
            if (q.start == off && q.end == end && std::memcmp(r->data.data() + off, p, n) == 0)
                return false;   // the same piece seen again (on a second interface)
            bad = true;
        }
    }
    if (bad || r->pieces == MAX_FRAGMENTS) {
        release(r);
        return false;
    }
    if (r->data.size() < end)
        r->data.resize(end);
    std::memcpy(r->data.data() + off, p, n);
    r->ranges[r->pieces++] = {off, end};
    r->received += n;
    if (!more) {
        r->have_last = true;
        r->total = end;
    }
    return r->have_last && r->received == r->total;
}

static bool port_taken(const packet_target &to, uint16_t sport, uint16_t dport)
{
    if (to.ports.empty())
        return true;
    return std::any_of(to.ports.begin(), to.ports.end(), [&](int p) { return p == sport || p == dport; });
}

// A whole UDP datagram (header and payload, len bytes): one SIP message.
static void take_udp(const packet_target &to, const unsigned char *udp, std::size_t len)
{
    if (len < 8 || !port_taken(to, get16(udp), get16(udp + 2)))
        return;
    std::size_t udp_len = get16(udp + 4);
    if (udp_len < 8 || udp_len > len)
        return;
    struct sip_msg *msg = decode_sip(udp + 8, udp_len - 8);
    if (msg && is_new_invite(msg))
        to.invite_h(msg);
    mem_deref(msg);
}

static void take_transport(const packet_target &to, const ip_packet &ip, int proto, const unsigned char *l4,
                           std::size_t len)
{
    if (proto == PROTO_UDP) {
        take_udp(to, l4, len);
    } else if (proto == PROTO_TCP && len >= 20 && port_taken(to, get16(l4), get16(l4 + 2))) {
        flow_key key {};
        std::memcpy(key.src, ip.src, sizeof key.src);
        std::memcpy(key.dst, ip.dst, sizeof key.dst);
        key.sport = get16(l4);
        key.dport = get16(l4 + 2);
        tcp_segment_take(key, l4, len, to.invite_h);
    }
}

// A piece of a fragmented datagram: the datagram once this piece makes it
// whole (the caller takes it and releases it), else nullptr.
static reassembly *take_piece(const ip_packet &ip, uint32_t id, int proto, std::size_t off,
                              const unsigned char *p, std::size_t n, bool more, uint64_t now_ms)
{
    if (proto != PROTO_UDP)
        return nullptr;   // SIP over TCP is never fragmented: its segments fit the path
    reassembly *r = find_reassembly(ip, id, proto, now_ms);
    return add_piece(r, off, p, n, more) ? r : nullptr;
}

static void take_ipv4(const packet_target &to, const unsigned char *p, std::size_t len, uint64_t now_ms)
{
    if (len < 20)
        return;
    std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    std::size_t end = get16(p + 2);
    if (header < 20 || end < header || end > len)
        return;
    ip_packet ip {4, {}, {}};
    std::memcpy(ip.src, p + 12, 4);
    std::memcpy(ip.dst, p + 16, 4);
    int proto = p[9];
    uint16_t fragment = get16(p + 6);
    bool more = (fragment & 0x2000) != 0;
    std::size_t off = static_cast<std::size_t>(fragment & 0x1fff) * 8;
    const unsigned char *payload = p + header;
    std::size_t n = end - header;
    if (!more && off == 0) {
        take_transport(to, ip, proto, payload, n);
        return;
    }
    if (reassembly *r = take_piece(ip, get16(p + 4), proto, off, payload, n, more, now_ms)) {
        take_transport(to, ip, proto, r->data.data(), r->total);
        release(r);
    }
}

// Steps over IPv6 extension headers from *proto at *off, up to the transport
// or a fragment header. False when a header does not fit before end.
static bool skip_ipv6_extensions(const unsigned char *p, std::size_t end, int *proto, std::size_t *off)
{
    while (*proto == 0 || *proto == 43 || *proto == 60 || *proto == 51) {
        if (*off + 8 > end)
            return false;
        std::size_t ext = *proto == 51 ? (static_cast<std::size_t>(p[*off + 1]) + 2) * 4
                                       : (static_cast<std::size_t>(p[*off + 1]) + 1) * 8;
        *proto = p[*off];
        *off += ext;
    }
    return *off <= end;
}

// The fragmentable part of an IPv6 packet, whole: its extension headers
// and the transport.
static void take_ipv6_upper(const packet_target &to, const ip_packet &ip, int proto, const unsigned char *p,
                            std::size_t len)
{
    std::size_t off = 0;
    if (skip_ipv6_extensions(p, len, &proto, &off) && proto != PROTO_IPV6_FRAGMENT)
        take_transport(to, ip, proto, p + off, len - off);
}

static void take_ipv6(const packet_target &to, const unsigned char *p, std::size_t len, uint64_t now_ms)
{
    if (len < 40)
        return;
    std::size_t end = 40 + static_cast<std::size_t>(get16(p + 4));
    if (end > len)
        return;
    ip_packet ip {6, {}, {}};
    std::memcpy(ip.src, p + 8, 16);
    std::memcpy(ip.dst, p + 24, 16);
    int proto = p[6];
    std::size_t off = 40;
    if (!skip_ipv6_extensions(p, end, &proto, &off))
        return;
    if (proto != PROTO_IPV6_FRAGMENT) {
        take_transport(to, ip, proto, p + off, end - off);
        return;
    }
    if (off + 8 > end)
        return;
    int next = p[off];
    uint16_t fragment = get16(p + off + 2);
    std::size_t piece_off = fragment & 0xfff8;
    bool more = (fragment & 1) != 0;
    const unsigned char *piece = p + off + 8;
    std::size_t n = end - off - 8;
    if (!more && piece_off == 0) {
        take_ipv6_upper(to, ip, next, piece, n);   // an atomic fragment: whole already
        return;
    }
    if (reassembly *r = take_piece(ip, get32(p + off + 4), next, piece_off, piece, n, more, now_ms)) {
        take_ipv6_upper(to, ip, next, r->data.data(), r->total);
        release(r);
    }
}

static void take_ip(const packet_target &to, const unsigned char *p, std::size_t len, uint64_t now_ms)
{
    if (len >= 1 && p[0] >> 4 == 4)
        take_ipv4(to, p, len, now_ms);
    else if (len >= 1 && p[0] >> 4 == 6)
        take_ipv6(to, p, len, now_ms);
}

static bool is_tag_type(uint16_t type)
{
    return type == 0x8100 || type == 0x88a8 || type == 0x9100;
}

// The packet behind an EtherType (type) and the len bytes at p that follow
// it: IPv4 or IPv6, behind any 802.1Q or 802.1ad tags (a tag's TCI, then
// the next EtherType). A cooked header can name the protocol behind every
// tag while a tag is still in the bytes (the inner one of a double-tagged
// frame received, whose outer one libpcap put back in front): bytes that
// are not of the IP version named are taken for such a tag.
static void take_ethertype(const packet_target &to, uint16_t type, const unsigned char *p, std::size_t len,
                           uint64_t now_ms, bool cooked)
{
    for (;;) {
        bool ip = type == 0x0800 || type == 0x86dd;
        bool inner_tag = cooked && ip && len >= 1 && p[0] >> 4 != (type == 0x0800 ? 4 : 6);
        if (!is_tag_type(type) && !inner_tag)
            break;
        if (len < 4)
            return;
        type = get16(p + 2);
        p += 4;
        len -= 4;
    }
    if (type == 0x0800 || type == 0x86dd)
        take_ip(to, p, len, now_ms);
}

void packet_take(const packet_target &to, int dlt, const unsigned char *frame, std::size_t len, uint64_t now_ms)
{
    switch (dlt) {
    case DLT_EN10MB:
        if (len >= 14)
            take_ethertype(to, get16(frame + 12), frame + 14, len - 14, now_ms, false);
        break;
    case DLT_LINUX_SLL:
        // libpcap puts a tag the kernel took off back in, at the protocol field.
        if (len >= 16)
            take_ethertype(to, get16(frame + 14), frame + 16, len - 16, now_ms, true);
        break;
    case DLT_LINUX_SLL2:
        if (len >= 20)
            take_ethertype(to, get16(frame), frame + 20, len - 20, now_ms, true);
        break;
    case DLT_NULL:
    case DLT_LOOP:
        if (len >= 4)
            take_ip(to, frame + 4, len - 4, now_ms);
        break;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        take_ip(to, frame, len, now_ms);
        break;
    default:
        break;
    }
}

void packets_reset()
{
    for (reassembly &r : reassemblies)
        release(&r);
    tcp_streams_reset();
}
