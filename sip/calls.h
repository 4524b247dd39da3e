// calls.h - one call gives one line: the entry point of both sources of
// calls, and the memory of the calls already written.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

struct sip_msg;
struct feed_config;

// A new INVITE seen (received in registered mode, captured in captured mode).
void call_seen(const struct sip_msg *msg);

// Sets the configuration that call_seen maps numbers with.
void calls_init(const feed_config *cfg);

// True the first time a call is seen: a call is its Call-ID, so that
// retransmissions, re-INVITEs, an INVITE sent again with credentials and
// the branches of a forked call are all the same call. Calls are
// remembered for CALL_MEMORY_SECONDS, at most MAX_CALLS of them (the
// oldest is forgotten first).
constexpr std::size_t MAX_CALLS = 1024;
constexpr int CALL_MEMORY_SECONDS = 600;
bool call_is_new(const char *call_id, std::size_t len, time_t now);
void calls_forget_all();

// The header texts of one call, as the mapping reads them.
struct call_texts {
    std::string pai;           // P-Asserted-Identity value, empty when none
    std::string from;
    std::string to;
    std::string request_uri;
};

// The header texts of a decoded INVITE.
call_texts call_texts_of(const struct sip_msg *msg);

// The INVITE that a call from FROM to TO arrives as, decoded as a received
// one is, so that -t shows what the wire gives. Each is a URI, which goes
// into angle brackets as a caller must write a URI with ";", "," or "?" in
// From and To, or a header value with its URI in angle brackets; TO's URI
// is also the Request-URI. nullptr when they make no SIP request (a line
// end or another control character in one).
struct sip_msg *invite_for(const std::string &from, const std::string &to);

// CALLER, CALLED and the line of one call. Returns the line's length, or -1
// when the call gives no line (no called number).
int call_line(const call_texts &call, const feed_config &cfg, const std::string &host, time_t when,
              std::string *caller, std::string *called, char *buf, std::size_t size);
