// wire.cpp - the capture behind wire_watch: libpcap on lo, IPv4 and UDP
// taken apart by hand, the SIP start line and Call-ID read from the payload.

#include "wire.h"

#include <cstring>

#include <strings.h>

#include <pcap/pcap.h>
#include <poll.h>

namespace {

// Captures the UDP packets of the watched ports on lo and pairs, by Call-ID, the INVITE going into
// a port with the 180 coming out of it. start() opens the capture and launches a thread, whose
// run() hands each packet to packet(), which files its time under the port in sides_. No lock
// guards sides_, so ring_ms() is to be called after stop() has joined the thread.
constexpr int SNAPLEN = 4096;                  // the start line and the headers of a SIP message
constexpr int BUFFER_BYTES = 64 * 1024 * 1024;

// Network byte order, high byte first: 0x13 0xC4 gives 19 * 256 + 196 = 5060.
unsigned be16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// The value of the Call-ID header (long form, any case), empty if none.
std::string call_id(const char *sip, std::size_t len)
{
    // The leading newline ties the match to the start of a header line.
    static const char name[] = "\ncall-id:";
    std::size_t n = sizeof name - 1;
    for (std::size_t i = 0; i + n <= len; i++) {
        if (strncasecmp(sip + i, name, n) != 0)
            continue;
        std::size_t start = i + n;
        while (start < len && sip[start] == ' ')
            start++;
        std::size_t end = start;
        // Also ends at len, as the capture may have cut the message at SNAPLEN.
        while (end < len && sip[end] != '\r' && sip[end] != '\n')
            end++;
        return std::string(sip + start, end - start);
    }
    return std::string();
}

}   // namespace

wire_watch::~wire_watch()
{
    stop();
}

// After a failure the handle may still be open; stop(), which the destructor calls too, closes it.
bool wire_watch::start(const std::vector<int> &ports, std::string *why)
{
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_ = pcap_create("lo", err);
    if (!pcap_) {
        *why = err;
        return false;
    }
    std::string filter = "udp and (";
    for (std::size_t i = 0; i < ports.size(); i++) {
        filter += (i ? " or port " : "port ") + std::to_string(ports[i]);
        // Creates the port's entry before the thread exists; packet() only looks ports up and
        // ignores others.
        sides_[ports[i]];
    }
    filter += ")";
    bpf_program program {};
    // Snapshot length, immediate mode and buffer size must be set before activation, and the
    // filter compiled after it. A positive result of pcap_activate is only a warning, hence the
    // test for < 0.
    if (pcap_set_snaplen(pcap_, SNAPLEN) != 0 || pcap_set_immediate_mode(pcap_, 1) != 0
        || pcap_set_buffer_size(pcap_, BUFFER_BYTES) != 0 || pcap_activate(pcap_) < 0
        || pcap_compile(pcap_, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        *why = pcap_geterr(pcap_);
        return false;
    }
    int set = pcap_setfilter(pcap_, &program);
    pcap_freecode(&program);
    int link = pcap_datalink(pcap_);
    // Bytes in front of the IP header; -1 marks a link type that packet() could not take apart.
    link_header_ = link == DLT_EN10MB ? 14 : link == DLT_LINUX_SLL ? 16 : link == DLT_NULL ? 4 : -1;
    if (set != 0 || link_header_ < 0 || pcap_setnonblock(pcap_, 1, err) != 0) {
        *why = set != 0 ? pcap_geterr(pcap_) : "no IPv4 over this link type";
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// The thread is joined before the handle it reads from is closed, and the drop count is read while
// the handle is still open. A second call finds pcap_ null and leaves dropped as it was.
void wire_watch::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (!pcap_)
        return;
    pcap_stat st {};
    if (pcap_stats(pcap_, &st) == 0)
        dropped = static_cast<long>(st.ps_drop);
    pcap_close(pcap_);
    pcap_ = nullptr;
}

void wire_watch::run()
{
    int fd = pcap_get_selectable_fd(pcap_);
    auto handler = [](u_char *self, const pcap_pkthdr *h, const u_char *bytes) {
        long long t = static_cast<long long>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
        reinterpret_cast<wire_watch *>(self)->packet(t, bytes, h->caplen);
    };
    while (!stopping_) {
        pollfd p {fd, POLLIN, 0};
        // The 100 ms limit lets the loop notice stopping_ when no packet comes.
        poll(&p, 1, 100);
        while (pcap_dispatch(pcap_, -1, handler, reinterpret_cast<u_char *>(this)) > 0) {
        }
    }
    // Picks up what was still buffered when stop() was called.
    while (pcap_dispatch(pcap_, -1, handler, reinterpret_cast<u_char *>(this)) > 0) {
    }
}

void wire_watch::packet(long long t_us, const unsigned char *p, unsigned len)
{
    unsigned at = static_cast<unsigned>(link_header_);
    // 20 bytes is the shortest IPv4 header; 17 is the protocol number of UDP.
    if (len < at + 20 || (p[at] >> 4) != 4 || p[at + 9] != 17)
        return;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Behind a 14-byte Ethernet
    // header, UDP then starts at 34 and SIP at 42.
    unsigned ip_len = (p[at] & 0x0f) * 4u;
    if ((be16(p + at + 6) & 0x1fff) != 0 || len < at + ip_len + 8)
        return;   // a later fragment: no UDP header
    const unsigned char *udp = p + at + ip_len;
    int from = static_cast<int>(be16(udp)), to = static_cast<int>(be16(udp + 2));
    const char *sip = reinterpret_cast<const char *>(udp + 8);
    std::size_t sip_len = len - (at + ip_len + 8);
    auto starts = [&](const char *word) {
        std::size_t n = std::strlen(word);
        return sip_len >= n && std::memcmp(sip, word, n) == 0;
    };
    auto at_port = sides_.find(to);
    if (at_port != sides_.end() && starts("INVITE ")) {
        // A retransmitted INVITE has the same Call-ID, and emplace keeps the first time.
        at_port->second.invite.emplace(call_id(sip, sip_len), t_us);
        return;
    }
    at_port = sides_.find(from);
    if (at_port != sides_.end() && starts("SIP/2.0 180"))
        at_port->second.ringing.emplace(call_id(sip, sip_len), t_us);
}

std::vector<double> wire_watch::ring_ms(int port) const
{
    std::vector<double> ms;
    auto at_port = sides_.find(port);
    if (at_port == sides_.end())
        return ms;
    // A 180 whose INVITE was not captured is left out. An INVITE at 1000000 us and its 180 at
    // 1002500 us give 2.5 ms.
    for (const auto &r : at_port->second.ringing) {
        auto in = at_port->second.invite.find(r.first);
        if (in != at_port->second.invite.end())
            ms.push_back(static_cast<double>(r.second - in->second) / 1000.0);
    }
    return ms;
}
