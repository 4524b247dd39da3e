// capture.cpp - captured mode's life cycle: the libpcap handle opened,
// filtered and read inside libre's main loop, never answering.

#include "capture.h"
#include "calls.h"
#include "config.h"
#include "packets.h"
#include "report.h"

#include <re.h>
#include <pcap/pcap.h>

#include <csignal>
#include <cstring>

constexpr int SNAPLEN = 65535;                  // bytes kept of a frame: all of it
constexpr int PCAP_BUFFER_BYTES = 4 << 20;      // the kernel's capture buffer
constexpr int DISPATCH_ROUNDS = 16;             // buffers read per wake-up before other events

struct capture_state {
    pcap_t *pcap = nullptr;
    int dlt = 0;
    bool failed = false;
    packet_target target;
};

static void on_packet(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes)
{
    const capture_state *st = reinterpret_cast<const capture_state *>(user);
    packet_take(st->target, st->dlt, bytes, h->caplen, tmr_jiffies());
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

// UDP and TCP on the ports, and every piece of a fragmented UDP datagram.
static std::string sip_part(const std::vector<int> &ports)
{
    std::string f;
    for (int port : ports) {
        std::string p = std::to_string(port);
        f += "udp port " + p + " or tcp port " + p + " or ";
    }
    // A first IPv4 piece has its ports (and "udp port" takes it); the later
    // ones, and every IPv6 piece, are told only by their protocol.
    return f + "(ip[6:2] & 0x1fff != 0 and ip[9] = 17) or (ip6[6] = 44 and ip6[40] = 17)";
}

static std::string link_bytes(int at, int size)
{
    return "link[" + std::to_string(at) + (size == 2 ? ":2]" : "]");
}

static std::string is_tag_type(int at)
{
    std::string t = link_bytes(at, 2);
    return "(" + t + " = 0x8100 or " + t + " = 0x88a8 or " + t + " = 0x9100)";
}

// sip_part for an IPv4 or IPv6 packet at byte ip of a cooked frame, told
// by its version, written with the payload's bytes alone. IPv4 with options
// has its ports further on: its UDP and TCP all pass (packets.cpp reads
// their ports).
static std::string sip_part_at(const std::vector<int> &ports, int ip)
{
    auto at = [ip](int off, int size = 1) { return link_bytes(ip + off, size); };
    std::string v4_ports = at(0) + " != 0x45";
    std::string v6_ports;
    for (int port : ports) {
        std::string p = std::to_string(port);
        v4_ports += " or " + at(20, 2) + " = " + p + " or " + at(22, 2) + " = " + p;
        v6_ports += (v6_ports.empty() ? "" : " or ") + at(40, 2) + " = " + p + " or " + at(42, 2) + " = " + p;
    }
    return "(" + at(0) + " & 0xf0 = 0x40 and ((" + at(9) + " = 17 and " + at(6, 2) + " & 0x1fff != 0) or (("
           + at(9) + " = 17 or " + at(9) + " = 6) and (" + v4_ports + ")))) or (" + at(0) + " & 0xf0 = 0x60 and (("
           + at(6) + " = 44 and " + at(40) + " = 17) or ((" + at(6) + " = 17 or " + at(6) + " = 6) and (" + v6_ports
           + "))))";
}

std::string capture_filter(const std::vector<int> &ports, int dlt)
{
    std::string f = sip_part(ports);
    if (dlt == DLT_EN10MB) {
        // The kernel may have taken the outer tag off into the packet's
        // metadata: the first "vlan" looks there and in the bytes, the
        // second only in the bytes (an inner tag stays in them). Each moves
        // the offsets of every test after it, so the second is nested.
        return "(" + f + ") or (vlan and ((" + f + ") or (vlan and (" + f + "))))";
    }
    if (dlt != DLT_LINUX_SLL && dlt != DLT_LINUX_SLL2)
        return f;
    // On the "any" device libpcap has no "vlan", and of the cooked header
    // only the protocol field reaches the kernel's filter, which sees the
    // payload from the network header on. A received frame's outer tag is
    // gone into the metadata: with one tag it is plain IP, with two the
    // protocol is the inner tag's and the payload starts with its TCI and
    // the next EtherType. A frame sent with its tags in its bytes has the
    // outer tag's protocol, and its payload starts at the IP header.
    int type = dlt == DLT_LINUX_SLL ? 14 : 0;
    int payload = dlt == DLT_LINUX_SLL ? 16 : 20;
    std::string inner_type = link_bytes(payload + 2, 2);
    return "(" + f + ") or (" + is_tag_type(type) + " and ((" + sip_part_at(ports, payload) + ") or ((" + inner_type
           + " = 0x0800 or " + inner_type + " = 0x86dd) and (" + sip_part_at(ports, payload + 4) + "))))";
}

// The reason libpcap gives for status (an error or a warning of pcap_activate).
static const char *pcap_reason(pcap_t *pcap, int status)
{
    const char *text = pcap_geterr(pcap);
    return text && *text ? text : pcap_statustostr(status);
}

// Opens, filters and starts reading the interface; -1 when that fails (reported).
static int capture_open(capture_state *st, const feed_config &cfg)
{
    const char *iface = cfg.interface.c_str();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    st->pcap = pcap_create(iface, errbuf);
    if (!st->pcap) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, errbuf);
        return -1;
    }
    // These fail only on a handle already activated, which this is not.
    (void)pcap_set_snaplen(st->pcap, SNAPLEN);
    // A mirror port carries other hosts' traffic; "any" has no promiscuous mode.
    (void)pcap_set_promisc(st->pcap, cfg.interface != "any");
    (void)pcap_set_immediate_mode(st->pcap, 1);
    (void)pcap_set_buffer_size(st->pcap, PCAP_BUFFER_BYTES);
    int status = pcap_activate(st->pcap);
    if (status < 0) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, pcap_reason(st->pcap, status));
        return -1;
    }
    if (status > 0)
        feed_report(LOG_WARNING, "capture on %s: %s", iface, pcap_reason(st->pcap, status));
    st->dlt = pcap_datalink(st->pcap);

    std::string filter = capture_filter(cfg.ports, st->dlt);
    struct bpf_program prog;
    if (pcap_compile(st->pcap, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
        feed_report(LOG_ERR, "cannot filter %s: %s", iface, pcap_geterr(st->pcap));
        return -1;
    }
    int err = pcap_setfilter(st->pcap, &prog);
    pcap_freecode(&prog);
    if (err < 0) {
        feed_report(LOG_ERR, "cannot filter %s: %s", iface, pcap_geterr(st->pcap));
        return -1;
    }
    if (pcap_setnonblock(st->pcap, 1, errbuf) < 0) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, errbuf);
        return -1;
    }
    int fd = pcap_get_selectable_fd(st->pcap);
    if (fd < 0) {
        feed_report(LOG_ERR, "cannot capture on %s: no selectable descriptor", iface);
        return -1;
    }
    err = fd_listen(fd, FD_READ, on_readable, st);
    if (err) {
        feed_report(LOG_ERR, "cannot capture on %s: %s", iface, std::strerror(err));
        return -1;
    }
    return 0;
}

int capture_run(const feed_config *cfg)
{
    capture_state st;
    st.target.ports = cfg->ports;
    st.target.invite_h = call_seen;
    int status = capture_open(&st, *cfg);
    if (status == 0) {
        int err = re_main(on_signal);
        if (err) {
            feed_report(LOG_ERR, "capture failed: %s", std::strerror(err));
            status = -1;
        }
        fd_close(pcap_get_selectable_fd(st.pcap));
    }
    if (st.pcap)
        pcap_close(st.pcap);
    packets_reset();
    return status < 0 || st.failed ? -1 : 0;
}
