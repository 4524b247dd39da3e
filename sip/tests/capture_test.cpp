// capture_test.cpp - what the capture takes from captured frames: link
// layers, IPv4 and IPv6, UDP datagrams and TCP streams, and which SIP
// messages count as new INVITEs. Frames are built here byte by byte.

#include "capture.h"

#include <re.h>
#include <pcap/pcap.h>

#include <gtest/gtest.h>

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

using bytes = std::vector<unsigned char>;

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

// Network byte order, high byte first. The buffer must already reach to at + 1.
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
    // The UDP length includes its own 8-byte header.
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
    // Header length in 32-bit words, in the upper four bits: 5 words are the 20 bytes above,
    // without options.
    b[12] = 5 << 4;
    b[13] = flags;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// fragment: the IPv4 flags and fragment offset field.
bytes ipv4(int proto, const bytes &l4, unsigned fragment = 0)
{
    bytes b(20);
    b[0] = 0x45;
    put16(b, 2, static_cast<unsigned>(20 + l4.size()));
    // 0x2000 is the "more fragments" bit; the low 13 bits give the offset in units of 8 bytes.
    put16(b, 6, fragment);
    b[8] = 64;
    b[9] = static_cast<unsigned char>(proto);
    b[12] = 192, b[13] = 0, b[14] = 2, b[15] = 2;
    b[16] = 192, b[17] = 0, b[18] = 2, b[19] = 1;
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// IPv6 with a hop-by-hop options header in front of the transport.
bytes ipv6(int proto, const bytes &l4)
{
    bytes b(40 + 8);
    b[0] = 0x60;
    // The payload length counts the extension header but not the fixed 40 bytes.
    put16(b, 4, static_cast<unsigned>(8 + l4.size()));
    b[6] = 0;   // hop-by-hop
    b[7] = 64;
    b[8 + 15] = 2;
    b[24 + 15] = 1;
    // The fixed header's next-header field says hop-by-hop, so the transport is named only here. A
    // reader has to step over the extension to find it.
    b[40] = static_cast<unsigned char>(proto);
    b[41] = 0;   // 8 bytes long
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

bytes ethernet(const bytes &ip, bool vlan = false)
{
    bytes b(12, 0);
    if (vlan) {
        b.push_back(0x81), b.push_back(0x00), b.push_back(0x00), b.push_back(0x07);
    }
    // The version in the first nibble of the IP header picks the EtherType, 0x86dd or 0x0800.
    b.push_back(ip[0] >> 4 == 6 ? 0x86 : 0x08);
    b.push_back(ip[0] >> 4 == 6 ? 0xdd : 0x00);
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
}

bytes cooked(const bytes &ip, bool v2)
{
    // Version 1 has 16 bytes with the protocol in the last two; version 2 has 20 and starts with
    // it.
    bytes b(v2 ? 20 : 16, 0);
    put16(b, v2 ? 0 : 14, ip[0] >> 4 == 6 ? 0x86dd : 0x0800);
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
}

class capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.clear();
        capture_reset();
    }
    void TearDown() override { capture_reset(); }
    static void take(int dlt, const bytes &frame) { capture_packet(dlt, frame.data(), frame.size(), record); }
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
    // 20 bytes of IP header, 8 of UDP and 2 of the INVITE, while the length fields still claim the
    // whole datagram.
    bytes truncated(whole_ip.begin(), whole_ip.begin() + 30);
    // Offset 185 means byte 1480 of the datagram. That frame carries a complete INVITE all the
    // same, so only the offset can rule it out.
    const std::vector<frame_case> cases = {
        {"Ethernet, IPv4, UDP", DLT_EN10MB, ethernet(ipv4(17, udp(inv))), {"c1"}},
        {"behind a VLAN tag", DLT_EN10MB, ethernet(ipv4(17, udp(inv)), true), {"c1"}},
        {"Linux cooked", DLT_LINUX_SLL, cooked(ipv4(17, udp(inv)), false), {"c1"}},
        {"Linux cooked v2", DLT_LINUX_SLL2, cooked(ipv4(17, udp(inv)), true), {"c1"}},
        {"raw IPv6 with an extension header", DLT_RAW, ipv6(17, udp(inv)), {"c1"}},
        {"first IPv4 fragment", DLT_RAW, ipv4(17, udp(inv), 0x2000), {"c1"}},
        {"later IPv4 fragment", DLT_RAW, ipv4(17, udp(inv), 0x2000 | 185), {}},
        {"INVITE with a To tag (in a dialog)", DLT_RAW, ipv4(17, udp(invite("c2", ";tag=t9"))), {}},
        {"a response", DLT_RAW, ipv4(17, udp(RINGING)), {}},
        {"not SIP", DLT_RAW, ipv4(17, udp("hello\r\n\r\n")), {}},
        {"cut short", DLT_RAW, truncated, {}},
        {"an unknown link type", DLT_IEEE802_11, ethernet(whole_ip), {}},
    };
    for (const frame_case &c : cases) {
        seen.clear();
        take(c.dlt, c.frame);
        EXPECT_EQ(seen, c.expected) << c.name;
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
