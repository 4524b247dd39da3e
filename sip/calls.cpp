// calls.cpp - one call gives one line: from a new INVITE to its call line
// in the FIFO.

#include "calls.h"
#include "config.h"
#include "feed.h"
#include "number.h"
#include "report.h"
#include "sipmsg.h"

#include <re.h>

#include <deque>
#include <unordered_set>

#include <unistd.h>

// Turns a decoded INVITE into at most one call line. call_seen ignores a message without a Call-ID
// and a call it still remembers, copies the header texts out of the message, maps them to caller
// and called and hands the formatted line to feed_write. The configuration, the host name and the
// memory of calls are shared by the functions here, and until calls_init has set the configuration
// call_seen does nothing. invite_for goes the other way: it writes an INVITE as text and decodes
// it.
static const feed_config *config = nullptr;
static std::string host;

struct seen_call {
    std::string call_id;
    time_t when;
};
static std::deque<seen_call> seen_order;                 // oldest first
static std::unordered_set<std::string> seen;             // the same Call-IDs, to look up

// Keeps the pointer, not a copy: *cfg must outlive every later call_seen.
void calls_init(const feed_config *cfg)
{
    config = cfg;
    char name[256] = "";
    // One byte less than the zeroed buffer, so that a name cut short still ends in a zero byte.
    gethostname(name, sizeof name - 1);
    host = line_host(name);
}

void calls_forget_all()
{
    seen_order.clear();
    seen.clear();
}

// Forgets from the front, then looks up. Entries are in order of arrival, so the loop may stop at
// the first one young enough: a call from second 1000 is still known at 1600 and gone at 1601. A
// repeat does not renew its time. A front entry later than now, after the clock was set back, goes
// too. Deque and set must change together.
bool call_is_new(const char *call_id, std::size_t len, time_t now)
{
    while (!seen_order.empty()
           && (seen_order.size() >= MAX_CALLS || now - seen_order.front().when > CALL_MEMORY_SECONDS
               || now < seen_order.front().when)) {
        seen.erase(seen_order.front().call_id);
        seen_order.pop_front();
    }
    std::string id(call_id, len);
    if (!seen.insert(id).second)
        return false;
    seen_order.push_back({id, now});
    return true;
}

int call_line(const call_texts &call, const feed_config &cfg, const std::string &line_host_name,
              time_t when, std::string *caller, std::string *called, char *buf, std::size_t size)
{
    *caller = map_caller(call.pai, call.from, cfg.country_code);
    *called = map_called(cfg.called_from == called_source::to ? header_user(call.to) : uri_user(call.request_uri),
                         cfg);
    if (called->empty())
        return -1;
    return format_call_line(buf, size, when, line_host_name, *caller, *called);
}

static std::string pl_text(const struct pl &pl)
{
    return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// Makes copies, as the message's pl fields only point into its buffer.
call_texts call_texts_of(const struct sip_msg *msg)
{
    call_texts call;
    const struct sip_hdr *pai = sip_msg_hdr(msg, SIP_HDR_P_ASSERTED_IDENTITY);
    if (pai)
        call.pai = pl_text(pai->val);
    call.from = pl_text(msg->from.val);
    call.to = pl_text(msg->to.val);
    call.request_uri = pl_text(msg->ruri);
    return call;
}

static bool has_control(const std::string &s)
{
    // Without the cast, UTF-8 bytes from 0x80 up are negative where char is signed and would count
    // as control characters.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

static std::string header_value(const std::string &text)
{
    return text.find('<') == std::string::npos ? "<" + text + ">" : text;
}

// The URI of a header value, for the request line; a blank, which no
// request line can carry, goes in escaped.
static std::string request_uri(const std::string &text)
{
    std::string uri = text;
    std::size_t lt = text.find('<');
    if (lt != std::string::npos) {
        std::size_t gt = text.find('>', lt);
        // "Bob" <sip:100@host>;x=1 gives sip:100@host; without a closing bracket the rest of the
        // text is taken.
        uri = text.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    }
    std::string escaped;
    for (char c : uri)
        escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    return escaped;
}

struct sip_msg *invite_for(const std::string &from, const std::string &to)
{
    // A line end in either text would start a header line of its own in the request below.
    if (has_control(from) || has_control(to))
        return nullptr;
    std::string text = "INVITE " + request_uri(to) + " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-ringwatch-sip-t\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: " + header_value(from) + "\r\n"
                       "To: " + header_value(to) + "\r\n"
                       "Call-ID: ringwatch-sip-t\r\n"
                       "CSeq: 1 INVITE\r\n"
                       "Content-Length: 0\r\n\r\n";
    return decode_sip(text.data(), text.size());
}

void call_seen(const struct sip_msg *msg)
{
    if (!config || !msg || !pl_isset(&msg->callid))
        return;
    time_t now = time(nullptr);
    // The call is remembered before it is mapped, so one without a called number is warned about
    // once and not again for each retransmission.
    if (!call_is_new(msg->callid.p, msg->callid.l, now))
        return;

    call_texts call = call_texts_of(msg);
    std::string caller, called;
    char line[CALL_LINE_LEN];
    int n = call_line(call, *config, host, now, &caller, &called, line, sizeof line);
    if (n < 0) {
        feed_report(LOG_WARNING, "call without a called number, no line written");
        return;
    }
    feed_write(line, static_cast<std::size_t>(n));
}
