// tcpstream.cpp - captured mode's TCP reassembly: the unread bytes of each
// connection, cut into SIP messages as they become whole.

#include "tcpstream.h"

#include <re.h>

#include <cstring>
#include <string>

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

static bool same_flow(const flow_key &a, const flow_key &b)
{
    return std::memcmp(a.src, b.src, sizeof a.src) == 0 && std::memcmp(a.dst, b.dst, sizeof a.dst) == 0
        && a.sport == b.sport && a.dport == b.dport;
}

static uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16
         | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

static tcp_stream *find_stream(const flow_key &key, bool make)
{
    tcp_stream *oldest = &streams[0];
    for (tcp_stream &s : streams) {
        if (s.used && same_flow(s.key, key))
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
static void take_stream_messages(tcp_stream *s, new_invite_h *invite_h)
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
            if (is_new_invite(msg))
                invite_h(msg);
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

void tcp_segment_take(const flow_key &key, const unsigned char *tcp, std::size_t len, new_invite_h *invite_h)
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

void tcp_streams_reset()
{
    for (tcp_stream &s : streams)
        drop_stream(&s);
}
