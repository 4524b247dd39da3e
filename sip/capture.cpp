// capture.cpp - captured mode: SIP seen on an interface, read with libpcap
// and decoded with libre, never answered.

#include "capture.h"
#include "calls.h"
#include "config.h"
#include "report.h"

#include <re.h>
#include <pcap/pcap.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

constexpr int SNAPLEN = 65535;                  // bytes kept of a frame: all of it
constexpr int PCAP_BUFFER_BYTES = 4 << 20;      // the kernel's capture buffer
constexpr std::size_t MAX_STREAMS = 64;         // TCP connections followed at once
constexpr std::size_t MAX_STREAM_BYTES = 65536; // unread bytes kept per connection
constexpr int DISPATCH_ROUNDS = 16;             // buffers read per wake-up before other events

// A TCP connection's direction: its addresses and ports.
struct flow_key {
    unsigned char src[16];
    unsigned char dst[16];
    uint16_t sport;
    uint16_t dport;
    bool operator==(const flow_key &o) const
    {
        return std::memcmp(src, o.src, sizeof src) == 0 && std::memcmp(dst, o.dst, sizeof dst) == 0
            && sport == o.sport && dport == o.dport;
    }
};

struct tcp_stream {
    bool used = false;
    bool have_seq = false;   // next_seq is known
    flow_key key {};
    uint32_t next_seq = 0;
    unsigned long last_use = 0;
    std::string data;   // bytes not yet taken as whole messages
};

static tcp_stream streams[MAX_STREAMS];
static unsigned long use_clock = 0;

static uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16
         | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Hands msg on when it is an INVITE request outside a dialog.
static void take_message(const struct sip_msg *msg, capture_invite_h *invite_h)
{
    if (msg->req && pl_strcmp(&msg->met, "INVITE") == 0 && !pl_isset(&msg->to.tag))
        invite_h(msg);
}

// One UDP payload is one SIP message.
static void take_datagram(const unsigned char *p, std::size_t len, capture_invite_h *invite_h)
{
    struct sip_msg *msg = decode_sip(p, len);
    if (msg)
        take_message(msg, invite_h);
    mem_deref(msg);
}

static tcp_stream *find_stream(const flow_key &key, bool make)
{
    tcp_stream *oldest = &streams[0];
    for (tcp_stream &s : streams) {
        if (s.used && s.key == key)
            return &s;
        if (!s.used || (oldest->used && s.last_use < oldest->last_use))
            oldest = &s;
    }
    if (!make)
        return nullptr;
    oldest->used = true;
    oldest->key = key;
    oldest->have_seq = false;
    oldest->data.clear();
    return oldest;
}

static void drop_stream(tcp_stream *s)
{
    s->used = false;
    s->data.clear();
    s->data.shrink_to_fit();
}

// Takes every whole message at the front of the stream's bytes.
static void take_stream_messages(tcp_stream *s, capture_invite_h *invite_h)
{
    for (;;) {
        std::size_t skip = 0;
        while (skip < s->data.size() && (s->data[skip] == '\r' || s->data[skip] == '\n'))
            skip++;   // keep-alives between messages
        s->data.erase(0, skip);
        if (s->data.empty())
            return;

        struct sip_msg *msg = decode_sip(s->data.data(), s->data.size());
        if (!msg) {
            // With its blank line there, the header block is whole and still
            // not SIP (the stream was joined in the middle of a message):
            // drop it and read on. Without, more may be on its way.
            std::size_t blank = s->data.find("\r\n\r\n");
            if (blank != std::string::npos) {
                s->data.erase(0, blank + 4);
                continue;
            }
            if (s->data.size() >= MAX_STREAM_BYTES)
                s->data.clear();
            return;
        }
        std::size_t body = pl_isset(&msg->clen) ? pl_u32(&msg->clen) : 0;
        std::size_t whole = msg->mb->pos + body;
        bool complete = whole <= s->data.size();
        if (complete) {
            msg->mb->end = whole;
            take_message(msg, invite_h);
        }
        mem_deref(msg);
        if (!complete) {
            if (whole > MAX_STREAM_BYTES)
                s->data.clear();
            return;
        }
        s->data.erase(0, whole);
    }
}

static void take_segment(const flow_key &key, const unsigned char *tcp, std::size_t len, capture_invite_h *invite_h)
{
    if (len < 20)
        return;
    std::size_t header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (header < 20 || header > len)
        return;
    uint32_t seq = get32(tcp + 4);
    bool ends = (tcp[13] & 0x05) != 0;   // FIN or RST
    const unsigned char *payload = tcp + header;
    std::size_t n = len - header;

    tcp_stream *s = find_stream(key, n > 0);
    if (!s)
        return;
    s->last_use = ++use_clock;
    if (n > 0) {
        int32_t ahead = static_cast<int32_t>(seq - s->next_seq);
        if (s->have_seq && ahead < 0 && static_cast<int32_t>(seq + n - s->next_seq) <= 0) {
            // a retransmitted segment already taken
        } else {
            if (!s->have_seq || ahead != 0)
                s->data.clear();   // a gap or a new stream: start again here
            s->have_seq = true;
            s->data.append(reinterpret_cast<const char *>(payload), n);
            s->next_seq = seq + static_cast<uint32_t>(n);
            take_stream_messages(s, invite_h);
        }
    }
    if (ends)
        drop_stream(s);
}

// The IP packet at p: UDP payloads and TCP segments of it.
static void take_ip(const unsigned char *p, std::size_t len, capture_invite_h *invite_h)
{
    if (len < 1)
        return;
    flow_key key {};
    int proto;
    std::size_t off;
    std::size_t end = len;
    if (p[0] >> 4 == 4) {
        if (len < 20)
            return;
        off = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        end = get16(p + 2);
        if (off < 20 || end < off || end > len)
            return;
        if ((get16(p + 6) & 0x1fff) != 0)
            return;   // a later fragment: the SIP headers were in the first
        proto = p[9];
        std::memcpy(key.src, p + 12, 4);
        std::memcpy(key.dst, p + 16, 4);
    } else if (p[0] >> 4 == 6) {
        if (len < 40)
            return;
        end = 40 + static_cast<std::size_t>(get16(p + 4));
        if (end > len)
            return;
        std::memcpy(key.src, p + 8, 16);
        std::memcpy(key.dst, p + 24, 16);
        proto = p[6];
        off = 40;
        for (;;) {
            if (proto == 0 || proto == 43 || proto == 60 || proto == 51) {
                if (off + 8 > end)
                    return;
                std::size_t ext = proto == 51 ? (static_cast<std::size_t>(p[off + 1]) + 2) * 4
                                              : (static_cast<std::size_t>(p[off + 1]) + 1) * 8;
                proto = p[off];
                off += ext;
            } else if (proto == 44) {
                if (off + 8 > end || (get16(p + off + 2) >> 3) != 0)
                    return;
                proto = p[off];
                off += 8;
            } else {
                break;
            }
        }
        if (off > end)
            return;
    } else {
        return;
    }

    const unsigned char *l4 = p + off;
    std::size_t l4_len = end - off;
    if (proto == 17) {
        if (l4_len < 8)
            return;
        std::size_t udp_len = get16(l4 + 4);
        if (udp_len < 8 || udp_len > l4_len)
            udp_len = l4_len;   // a first fragment holds only part of the datagram
        take_datagram(l4 + 8, udp_len - 8, invite_h);
    } else if (proto == 6) {
        if (l4_len < 20)
            return;
        key.sport = get16(l4);
        key.dport = get16(l4 + 2);
        take_segment(key, l4, l4_len, invite_h);
    }
}

// The IP packet of an Ethernet frame, behind any VLAN tags.
static void take_ethernet(const unsigned char *f, std::size_t len, capture_invite_h *invite_h)
{
    std::size_t off = 12;
    while (off + 2 <= len && (get16(f + off) == 0x8100 || get16(f + off) == 0x88a8))
        off += 4;
    if (off + 2 > len)
        return;
    uint16_t type = get16(f + off);
    if (type == 0x0800 || type == 0x86dd)
        take_ip(f + off + 2, len - off - 2, invite_h);
}

struct capture_state {
    pcap_t *pcap = nullptr;
    int dlt = 0;
    bool failed = false;
};

static void on_packet(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes)
{
    const capture_state *st = reinterpret_cast<const capture_state *>(user);
    capture_packet(st->dlt, bytes, h->caplen, call_seen);
}

static void on_readable(int flags, void *arg)
{
    capture_state *st = static_cast<capture_state *>(arg);
    if (!(flags & FD_READ))
        return;
    for (int i = 0; i < DISPATCH_ROUNDS; i++) {
        int n = pcap_dispatch(st->pcap, -1, on_packet, reinterpret_cast<u_char *>(st));
        if (n == 0)
            return;
        if (n < 0) {
            feed_report(LOG_ERR, "capture failed: %s", pcap_geterr(st->pcap));
            st->failed = true;
            re_cancel();
            return;
        }
    }
}

static void on_signal(int sig)
{
    if (sig == SIGTERM || sig == SIGINT)
        re_cancel();
}

// "udp port P or tcp port P ..." for every configured port, and the same
// inside VLAN tags where the link has them.
static std::string capture_filter(const feed_config &cfg, int dlt)
{
    std::string ports;
    for (int port : cfg.ports) {
        if (!ports.empty())
            ports += " or ";
        ports += "udp port " + std::to_string(port) + " or tcp port " + std::to_string(port);
    }
    if (dlt != DLT_EN10MB)
        return ports;
    return "(" + ports + ") or (vlan and (" + ports + "))";
}

void capture_packet(int dlt, const unsigned char *frame, std::size_t len, capture_invite_h *invite_h)
{
    switch (dlt) {
    case DLT_EN10MB:
        take_ethernet(frame, len, invite_h);
        break;
    case DLT_LINUX_SLL:
        if (len >= 16 && (get16(frame + 14) == 0x0800 || get16(frame + 14) == 0x86dd))
            take_ip(frame + 16, len - 16, invite_h);
        break;
    case DLT_LINUX_SLL2:
        if (len >= 20 && (get16(frame) == 0x0800 || get16(frame) == 0x86dd))
            take_ip(frame + 20, len - 20, invite_h);
        break;
    case DLT_NULL:
    case DLT_LOOP:
        if (len >= 4)
            take_ip(frame + 4, len - 4, invite_h);
        break;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        take_ip(frame, len, invite_h);
        break;
    default:
        break;
    }
}

void capture_reset()
{
    for (tcp_stream &s : streams)
        drop_stream(&s);
}

int capture_run(const feed_config *cfg)
{
    const char *iface = cfg->interface.c_str();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    capture_state st;
    st.pcap = pcap_create(iface, errbuf);
    if (!st.pcap) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, errbuf);
        return -1;
    }
    pcap_set_snaplen(st.pcap, SNAPLEN);
    pcap_set_promisc(st.pcap, 1);   // a mirror port carries other hosts' traffic
    pcap_set_immediate_mode(st.pcap, 1);
    pcap_set_buffer_size(st.pcap, PCAP_BUFFER_BYTES);
    if (pcap_activate(st.pcap) < 0) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, pcap_geterr(st.pcap));
        pcap_close(st.pcap);
        return -1;
    }
    st.dlt = pcap_datalink(st.pcap);

    std::string filter = capture_filter(*cfg, st.dlt);
    struct bpf_program prog;
    if (pcap_compile(st.pcap, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0
        || pcap_setfilter(st.pcap, &prog) < 0) {
        feed_report(LOG_ERR, "cannot filter %s: %s", iface, pcap_geterr(st.pcap));
        pcap_close(st.pcap);
        return -1;
    }
    pcap_freecode(&prog);
    int fd = pcap_get_selectable_fd(st.pcap);
    if (pcap_setnonblock(st.pcap, 1, errbuf) < 0 || fd < 0) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, fd < 0 ? "no selectable descriptor" : errbuf);
        pcap_close(st.pcap);
        return -1;
    }
    int err = fd_listen(fd, FD_READ, on_readable, &st);
    if (err) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, std::strerror(err));
        pcap_close(st.pcap);
        return -1;
    }
    re_main(on_signal);
    fd_close(fd);
    pcap_close(st.pcap);
    capture_reset();
    return st.failed ? -1 : 0;
}
