// capture_test.cpp - what the capture takes from captured frames: link
// layers and VLAN tags, IPv4 and IPv6, fragmented datagrams put together
// (and the pieces of a dishonest peer refused), UDP datagrams and TCP
// streams, which SIP messages count as new INVITEs, and which frames the
// capture filter lets through. Frames are built here byte by byte.

#include "capture.h"
#include "packets.h"

#include <re.h>
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> seen;   // Call-IDs handed on, in order

void record(const struct sip_msg *msg)
{
    seen.emplace_back(msg->callid.p, msg->callid.l);
}

using bytes = std::vector<unsigned char>;

std::string invite(const std::string &call_id, const std::string &to_params = "", const std::string &body = "")
{
    return "INVITE sip:456@192.0.2.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK-" + call_id + "\r\n"
           "From: <sip:0301@192.0.2.2>;tag=f1\r\n"
           "To: <sip:456@192.0.2.1>" + to_params + "\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string RINGING = "SIP/2.0 180 Ringing\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK-r\r\n"
                            "From: <sip:0301@192.0.2.2>;tag=f1\r\n"
                            "To: <sip:456@192.0.2.1>;tag=t1\r\n"
                            "Call-ID: ringing\r\n"
                            "CSeq: 1 INVITE\r\n"
                            "Content-Length: 0\r\n\r\n";

void put16(bytes &b, std::size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

void put32(bytes &b, std::size_t at, uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

bytes udp(const std::string &payload)
{
    bytes b(8);
    put16(b, 0, 5060);
    put16(b, 2, 5060);
    put16(b, 4, static_cast<unsigned>(8 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes tcp(uint32_t seq, const std::string &payload, unsigned char flags = 0x18)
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
bytes ipv4(int proto, const bytes &l4, unsigned fragment = 0, unsigned id = 1, unsigned char src = 2)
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
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// IPv6 with a hop-by-hop options header in front of the transport.
bytes ipv6(int proto, const bytes &l4)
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
bytes ipv6_piece(const bytes &piece, std::size_t offset, bool more, uint32_t id = 7)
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

bytes fragment(bool v6, const bytes &datagram, const piece &p, unsigned id = 7)
{
    std::size_t to = p.to ? std::min(p.to, datagram.size()) : datagram.size();
    bytes part(datagram.begin() + static_cast<long>(p.from), datagram.begin() + static_cast<long>(to));
    if (v6)
        return ipv6_piece(part, p.from, p.more, id);
    return ipv4(17, part, (p.more ? 0x2000 : 0) | static_cast<unsigned>(p.from / 8), id);
}

bytes ethernet(const bytes &ip, bool vlan = false)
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

// Linux cooked v1 or v2; with vlan, v1 as libpcap gives a frame whose tag
// the kernel took off: the tag put back at the protocol field.
bytes cooked(const bytes &ip, bool v2, bool vlan = false)
{
    bytes b(v2 ? 20 : 16, 0);
    unsigned type = ip[0] >> 4 == 6 ? 0x86dd : 0x0800;
    put16(b, v2 ? 0 : 14, vlan ? 0x8100 : type);
    if (vlan) {
        b.push_back(0x00), b.push_back(0x0a);
        b.push_back(static_cast<unsigned char>(type >> 8)), b.push_back(static_cast<unsigned char>(type));
    }
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
}

// Ethernet with an 802.1ad tag outside an 802.1Q one.
bytes qinq(const bytes &ip)
{
    bytes inner = ethernet(ip, true);
    bytes b(inner.begin(), inner.begin() + 12);
    b.push_back(0x88), b.push_back(0xa8), b.push_back(0x00), b.push_back(0x64);
    b.insert(b.end(), inner.begin() + 12, inner.end());
    return b;
}

class capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.clear();
        packets_reset();
    }
    void TearDown() override { packets_reset(); }
    static void take(int dlt, const bytes &frame, uint64_t now_ms = 1000, std::vector<int> ports = {})
    {
        packet_target to;
        to.ports = std::move(ports);
        to.invite_h = record;
        packet_take(to, dlt, frame.data(), frame.size(), now_ms);
    }
};

struct frame_case {
    const char *name;
    int dlt;
    bytes frame;
    std::vector<std::string> expected;
};

TEST_F(capture, frames_give_the_new_invites_they_carry)
{
    const std::string inv = invite("c1");
    bytes whole_ip = ipv4(17, udp(inv));
    bytes truncated(whole_ip.begin(), whole_ip.begin() + 30);
    const std::vector<frame_case> cases = {
        {"Ethernet, IPv4, UDP", DLT_EN10MB, ethernet(ipv4(17, udp(inv))), {"c1"}},
        {"behind a VLAN tag", DLT_EN10MB, ethernet(ipv4(17, udp(inv)), true), {"c1"}},
        {"Linux cooked", DLT_LINUX_SLL, cooked(ipv4(17, udp(inv)), false), {"c1"}},
        {"Linux cooked v2", DLT_LINUX_SLL2, cooked(ipv4(17, udp(inv)), true), {"c1"}},
        {"Linux cooked, its VLAN tag put back", DLT_LINUX_SLL, cooked(ipv4(17, udp(inv)), false, true), {"c1"}},
        {"Linux cooked, IPv6 in a VLAN", DLT_LINUX_SLL, cooked(ipv6(17, udp(inv)), false, true), {"c1"}},
        {"802.1ad and 802.1Q tags", DLT_EN10MB, qinq(ipv4(17, udp(inv))), {"c1"}},
        {"raw IPv6 with an extension header", DLT_RAW, ipv6(17, udp(inv)), {"c1"}},
        {"a first IPv4 fragment alone", DLT_RAW, ipv4(17, udp(inv), 0x2000), {}},
        {"an atomic IPv6 fragment", DLT_RAW, ipv6_piece(udp(inv), 0, false), {"c1"}},
        {"INVITE with a To tag (in a dialog)", DLT_RAW, ipv4(17, udp(invite("c2", ";tag=t9"))), {}},
        {"a response", DLT_RAW, ipv4(17, udp(RINGING)), {}},
        {"not SIP", DLT_RAW, ipv4(17, udp("hello\r\n\r\n")), {}},
        {"cut short", DLT_RAW, truncated, {}},
        {"an unknown link type", DLT_IEEE802_11, ethernet(whole_ip), {}},
        {"a UDP length past the packet", DLT_RAW, [&] { bytes b = whole_ip; put16(b, 24, 4000); return b; }(), {}},
    };
    for (const frame_case &c : cases) {
        seen.clear();
        take(c.dlt, c.frame);
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

// A datagram in pieces, as given (in this order; a time for each piece, ms),
// is taken once whole, and given up when its pieces contradict each other.
struct fragments_case {
    const char *name;
    std::vector<piece> pieces;
    std::vector<uint64_t> times;   // empty: all at once
    bool taken;
};

TEST_F(capture, a_fragmented_datagram_is_taken_once_whole)
{
    const bytes datagram = udp(invite("f1", "", std::string(2600, 'v')));   // > 2,600 bytes
    const std::size_t n = datagram.size();
    const std::vector<fragments_case> cases = {
        {"in order", {{0, 1232, true}, {1232, 2464, true}, {2464, 0, false}}, {}, true},
        {"last first", {{2464, 0, false}, {0, 1232, true}, {1232, 2464, true}}, {}, true},
        {"a piece seen twice", {{0, 1232, true}, {0, 1232, true}, {1232, 0, false}, {1232, 0, false}}, {}, true},
        {"a piece missing", {{0, 1232, true}, {2464, 0, false}}, {}, false},
        {"only the first", {{0, 1232, true}}, {}, false},
        {"overlapping pieces", {{0, 1232, true}, {1200, 2464, true}, {2464, 0, false}}, {}, false},
        {"a piece inside another", {{0, 2464, true}, {8, 16, true}, {2464, 0, false}}, {}, false},
        {"two last pieces, two ends", {{2464, 0, false}, {1232, 2464, false}, {0, 1232, true}}, {}, false},
        {"a piece past the last", {{1232, 2464, false}, {2464, 0, false}, {0, 1232, true}}, {}, false},
        {"a middle piece not a multiple of 8", {{0, 1230, true}, {1230, 0, false}}, {}, false},
        {"the last piece past its time", {{0, 1232, true}, {1232, 0, false}}, {1000, 1000 + REASSEMBLY_MS + 1}, false},
        {"pieces within their time", {{0, 1232, true}, {1232, 0, false}}, {1000, 1000 + REASSEMBLY_MS}, true},
    };
    for (bool v6 : {false, true}) {
        for (const fragments_case &c : cases) {
            packets_reset();
            seen.clear();
            for (std::size_t i = 0; i < c.pieces.size(); i++)
                take(DLT_RAW, fragment(v6, datagram, c.pieces[i]), c.times.empty() ? 1000 : c.times[i]);
            EXPECT_EQ(seen, c.taken ? std::vector<std::string>{"f1"} : std::vector<std::string>{})
                << (v6 ? "IPv6, " : "IPv4, ") << c.name << " (" << n << " bytes)";
        }
    }
}

TEST_F(capture, a_piece_that_changes_bytes_already_seen_gives_up_the_datagram)
{
    // The same range again, with other bytes: one of the two is forged, and
    // the receiving host takes neither.
    bytes datagram = udp(invite("f2", "", std::string(2000, 'v')));
    bytes forged = udp(invite("f3", "", std::string(2000, 'v')));
    for (bool v6 : {false, true}) {
        packets_reset();
        seen.clear();
        take(DLT_RAW, fragment(v6, datagram, {0, 1232, true}));
        take(DLT_RAW, fragment(v6, forged, {0, 1232, true}));
        take(DLT_RAW, fragment(v6, datagram, {1232, 0, false}));
        EXPECT_EQ(seen, std::vector<std::string>{}) << (v6 ? "IPv6" : "IPv4");
    }
}

TEST_F(capture, datagrams_in_pieces_are_told_apart_and_the_table_is_bounded)
{
    bytes a = udp(invite("a", "", std::string(1500, 'v')));
    bytes b = udp(invite("b", "", std::string(1500, 'v')));
    // Interleaved, with the same identification from two sources.
    take(DLT_RAW, fragment(false, a, {0, 1232, true}, 5));
    take(DLT_RAW, [&] { bytes f = fragment(false, b, {0, 1232, true}, 5); f[15] = 3; return f; }());
    take(DLT_RAW, fragment(false, a, {1232, 0, false}, 5));
    take(DLT_RAW, [&] { bytes f = fragment(false, b, {1232, 0, false}, 5); f[15] = 3; return f; }());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    // A stranger's first pieces that never go on fill the table: the oldest
    // datagram is given up for a new one, and a datagram after them is taken.
    seen.clear();
    take(DLT_RAW, fragment(true, a, {0, 1232, true}, 1));
    for (unsigned id = 100; id < 100 + MAX_REASSEMBLIES; id++)
        take(DLT_RAW, fragment(true, b, {0, 1232, true}, id));
    take(DLT_RAW, fragment(true, a, {1232, 0, false}, 1));
    take(DLT_RAW, fragment(true, b, {0, 1232, true}, 9));
    take(DLT_RAW, fragment(true, b, {1232, 0, false}, 9));
    EXPECT_EQ(seen, std::vector<std::string>{"b"});
}

TEST_F(capture, only_the_configured_ports_are_taken)
{
    const std::string inv = invite("p1");
    take(DLT_RAW, ipv4(17, udp(inv)), 1000, {5062});
    EXPECT_EQ(seen, std::vector<std::string>{});
    take(DLT_RAW, ipv4(17, udp(inv)), 1000, {5062, 5060});
    EXPECT_EQ(seen, std::vector<std::string>{"p1"});
    // A datagram put together from pieces (a later piece shows no ports) too.
    seen.clear();
    bytes datagram = udp(invite("p2", "", std::string(1500, 'v')));
    for (const piece &p : {piece{0, 1232, true}, piece{1232, 0, false}})
        take(DLT_RAW, fragment(true, datagram, p), 1000, {5062});
    EXPECT_EQ(seen, std::vector<std::string>{});
}

// What the capture filter lets through, link type by link type: the
// filter must compile for each, and pass every piece of a fragmented
// datagram and tagged frames, but not other ports.
TEST(capture_filter, passes_sip_pieces_and_tags_and_nothing_else)
{
    bytes datagram = udp(invite("x", "", std::string(1500, 'v')));
    bytes other = datagram;
    put16(other, 0, 4000);
    put16(other, 2, 4000);
    struct filter_case {
        const char *name;
        bytes ip;
        bool passes;
    };
    const std::vector<filter_case> cases = {
        {"IPv4 UDP", ipv4(17, datagram), true},
        {"IPv4 TCP", ipv4(6, tcp(1, "x")), true},
        {"IPv4, another port", ipv4(17, other), false},
        {"IPv4, first piece", fragment(false, datagram, {0, 1232, true}), true},
        {"IPv4, later piece", fragment(false, datagram, {1232, 0, false}), true},
        {"IPv6, first piece", fragment(true, datagram, {0, 1232, true}), true},
        {"IPv6, later piece", fragment(true, datagram, {1232, 0, false}), true},
        {"IPv6 UDP", ipv6(17, datagram), false},   // behind a hop-by-hop header: BPF reads no chains
    };
    struct link {
        int dlt;
        bool tagged;
        bytes (*frame)(const bytes &, bool);
    };
    const std::vector<link> links = {
        {DLT_EN10MB, false, [](const bytes &ip, bool) { return ethernet(ip); }},
        {DLT_EN10MB, true, [](const bytes &ip, bool) { return ethernet(ip, true); }},
        {DLT_LINUX_SLL, false, [](const bytes &ip, bool) { return cooked(ip, false); }},
        {DLT_LINUX_SLL2, false, [](const bytes &ip, bool) { return cooked(ip, true); }},
        {DLT_RAW, false, [](const bytes &ip, bool) { return ip; }},
    };
    for (const link &l : links) {
        pcap_t *dead = pcap_open_dead(l.dlt, 65535);
        ASSERT_NE(dead, nullptr);
        struct bpf_program prog;
        std::string filter = capture_filter({5060}, l.dlt);
        ASSERT_EQ(pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
            << pcap_datalink_val_to_name(l.dlt) << ": " << pcap_geterr(dead) << "\n" << filter;
        for (const filter_case &c : cases) {
            bytes f = l.frame(c.ip, l.tagged);
            struct pcap_pkthdr h {};
            h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
            EXPECT_EQ(pcap_offline_filter(&prog, &h, f.data()) != 0, c.passes)
                << pcap_datalink_val_to_name(l.dlt) << (l.tagged ? " tagged, " : ", ") << c.name;
        }
        pcap_freecode(&prog);
        pcap_close(dead);
    }
}

TEST_F(capture, a_tcp_stream_is_read_across_segments)
{
    std::string a = invite("a", "", "v=0\r\no=- 1\r\n");
    std::string b = invite("b");
    std::string c = invite("c");
    uint32_t seq = 1000;
    auto send = [&](const std::string &payload, unsigned char flags = 0x18) {
        take(DLT_RAW, ipv4(6, tcp(seq, payload, flags)));
        seq += static_cast<uint32_t>(payload.size());
    };

    // One INVITE in three segments, the body in the last: taken only whole.
    send(a.substr(0, 40));
    send(a.substr(40, a.size() - 45));
    EXPECT_EQ(seen, std::vector<std::string>{});
    send(a.substr(a.size() - 5));
    EXPECT_EQ(seen, std::vector<std::string>{"a"});

    // A keep-alive, two messages in one segment, and a segment sent again.
    uint32_t again = seq;
    send("\r\n\r\n" + b + RINGING);
    take(DLT_RAW, ipv4(6, tcp(again, "\r\n\r\n" + b + RINGING)));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    // A segment lost: the stream starts again at the next message.
    seq += 100;
    send(c.substr(10));
    send(c);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

    // FIN ends the stream: what was left unfinished is forgotten.
    send(invite("d").substr(0, 30), 0x11);
    send(invite("e"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "e"}));
}

}   // namespace
