// capture_test.cpp - what the capture takes from captured frames: link
// layers and VLAN tags, IPv4 and IPv6, fragmented datagrams put together
// (and the pieces of a dishonest peer refused), UDP datagrams and TCP
// streams, which SIP messages count as new INVITEs, and which frames the
// capture filter lets through. Frames are built here byte by byte.

#include "capture.h"
#include "frames.h"
#include "packets.h"

#include <re.h>
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds frames from the payload outwards, feeds them to capture_packet and compares the Call-IDs
// that come back through record. invite makes the SIP text, udp or tcp wraps it, ipv4 or ipv6
// wraps that, and ethernet or cooked adds a link layer, which DLT_RAW frames go without. Checksums
// are left at zero, so the tests pass only while the capture does not verify them. Both seen and
// the capture's stream state outlive a packet, so the fixture resets them around each test.
std::vector<std::string> seen;   // Call-IDs handed on, in order

void record(const struct sip_msg *msg)
{
    seen.emplace_back(msg->callid.p, msg->callid.l);
}

// to_params goes behind the To URI, where ";tag=t9" turns the INVITE into one inside a dialog.
// Content-Length follows the body, as a TCP reader needs it to find the message's end.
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

// Its CSeq names INVITE too, so only the status line tells it from a request.
const std::string RINGING = "SIP/2.0 180 Ringing\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK-r\r\n"
                            "From: <sip:0301@192.0.2.2>;tag=f1\r\n"
                            "To: <sip:456@192.0.2.1>;tag=t1\r\n"
                            "Call-ID: ringing\r\n"
                            "CSeq: 1 INVITE\r\n"
                            "Content-Length: 0\r\n\r\n";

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
        {"Linux cooked, its VLAN tag put back", DLT_LINUX_SLL, cooked(ipv4(17, udp(inv)), false, {0x8100, 10, 0x0800}),
         {"c1"}},
        {"Linux cooked, IPv6 in a VLAN", DLT_LINUX_SLL, cooked(ipv6(17, udp(inv)), false, {0x8100, 10, 0x86dd}), {"c1"}},
        // Received with two tags: the outer one put back, the header naming
        // the protocol behind both, the inner tag still in the bytes.
        {"Linux cooked, two tags received", DLT_LINUX_SLL,
         cooked(ipv4(17, udp(inv)), false, {0x88a8, 10, 0x0800, 7, 0x0800}), {"c1"}},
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

// libpcap runs a cooked capture's filter in the kernel, which sees of the
// cooked header only its protocol, packet type and interface fields: a
// filter that loads other bytes of the header is run in user space instead
// (every frame of the host copied up), and one that loads relative to X
// below the payload reads the wrong bytes.
bool kernel_can_run(const struct bpf_program &prog, int dlt)
{
    const bpf_u_int32 payload = dlt == DLT_LINUX_SLL ? 16 : 20;
    for (bpf_u_int32 i = 0; i < prog.bf_len; i++) {
        const struct bpf_insn &in = prog.bf_insns[i];
        int mode = BPF_MODE(in.code);
        if ((BPF_CLASS(in.code) != BPF_LD && BPF_CLASS(in.code) != BPF_LDX)
            || (mode != BPF_ABS && mode != BPF_IND && mode != BPF_MSH) || in.k >= payload)
            continue;
        bool field = dlt == DLT_LINUX_SLL ? in.k == 0 || in.k == 14 : in.k == 0 || in.k == 4 || in.k == 10;
        if (mode != BPF_ABS || !field)
            return false;
    }
    return true;
}

// What the capture filter lets through, link type by link type: the
// filter must compile for each, and pass every piece of a fragmented
// datagram and tagged frames, but not other ports. Cooked frames are as
// the kernel's filter sees them: the header's protocol field is the
// packet's, and the payload starts at its network header.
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
        const char *name;
        bytes (*frame)(const bytes &);
    };
    const std::vector<link> links = {
        {DLT_EN10MB, "Ethernet", [](const bytes &ip) { return ethernet(ip); }},
        {DLT_EN10MB, "Ethernet, a tag", [](const bytes &ip) { return ethernet(ip, true); }},
        {DLT_EN10MB, "Ethernet, two tags", [](const bytes &ip) { return qinq(ip); }},
        {DLT_LINUX_SLL, "cooked", [](const bytes &ip) { return cooked(ip, false); }},
        {DLT_LINUX_SLL, "cooked, sent with tags", [](const bytes &ip) { return cooked(ip, false, {0x88a8}); }},
        {DLT_LINUX_SLL, "cooked, two tags received",
         [](const bytes &ip) { return cooked(ip, false, {0x8100, 7, ip[0] >> 4 == 6 ? 0x86ddu : 0x0800u}); }},
        {DLT_LINUX_SLL2, "cooked v2", [](const bytes &ip) { return cooked(ip, true); }},
        {DLT_LINUX_SLL2, "cooked v2, sent with a tag", [](const bytes &ip) { return cooked(ip, true, {0x8100}); }},
        {DLT_RAW, "raw", [](const bytes &ip) { return ip; }},
    };
    for (const link &l : links) {
        pcap_t *dead = pcap_open_dead(l.dlt, 65535);
        ASSERT_NE(dead, nullptr);
        struct bpf_program prog;
        std::string filter = capture_filter({5060}, l.dlt);
        ASSERT_EQ(pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
            << l.name << ": " << pcap_geterr(dead) << "\n" << filter;
        if (l.dlt == DLT_LINUX_SLL || l.dlt == DLT_LINUX_SLL2) {
            EXPECT_TRUE(kernel_can_run(prog, l.dlt)) << l.name << ": " << filter;
        }
        for (const filter_case &c : cases) {
            bytes f = l.frame(c.ip);
            struct pcap_pkthdr h {};
            h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
            EXPECT_EQ(pcap_offline_filter(&prog, &h, f.data()) != 0, c.passes) << l.name << ", " << c.name;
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
    // Advances seq by the payload as a real sender would, so successive calls form one unbroken
    // stream.
    auto send = [&](const std::string &payload, unsigned char flags = 0x18) {
        take(DLT_RAW, ipv4(6, tcp(seq, payload, flags)));
        seq += static_cast<uint32_t>(payload.size());
    };

    // One INVITE in three segments, the body in the last: taken only whole.
    send(a.substr(0, 40));
    // Stops 5 bytes before the end of the 12-byte body: the headers are complete, and only
    // Content-Length shows that more must come.
    send(a.substr(40, a.size() - 45));
    EXPECT_EQ(seen, std::vector<std::string>{});
    send(a.substr(a.size() - 5));
    EXPECT_EQ(seen, std::vector<std::string>{"a"});

    // A keep-alive, two messages in one segment, and a segment sent again.
    uint32_t again = seq;
    send("\r\n\r\n" + b + RINGING);
    // Goes through take with the old sequence number, so seq stays where the next new segment
    // belongs.
    take(DLT_RAW, ipv4(6, tcp(again, "\r\n\r\n" + b + RINGING)));
    // The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    // A segment lost: the stream starts again at the next message.
    seq += 100;
    // Starts inside the request line, so this tail must not count as a call; the whole message
    // after it must.
    send(c.substr(10));
    send(c);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

    // FIN ends the stream: what was left unfinished is forgotten.
    send(invite("d").substr(0, 30), 0x11);
    // Carries on at the next sequence number, so if the 30 bytes of "d" were still held, "e" would
    // be joined to them and lost.
    send(invite("e"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "e"}));
}

}   // namespace
