// number.h - from SIP header text to the monitor's numbers and its call
// line. Pure functions over text: no I/O, no state.
#pragma once

#include "config.h"

#include <cstddef>
#include <ctime>
#include <string>

// The monitor takes a caller field of at most 31 characters with its own
// leading "0", and a called number of at most 31: longer ones it refuses.
constexpr std::size_t MAX_CALLER_LEN = 30;
constexpr std::size_t MAX_CALLED_LEN = 31;
constexpr std::size_t MAX_HOST_LEN = 63;
constexpr std::size_t CALL_LINE_LEN = 256;   // every call line is shorter

// The number in a URI or a header value (a bare URI, or one in angle
// brackets behind a display name): a tel: URI's number, or the unescaped
// user part of a sip:/sips: URI. Empty when there is none or the text does
// not parse.
std::string uri_number(const std::string &text);

// Keeps digits, "*", "#", and a "+" in front; drops everything else.
std::string keep_dialable(const std::string &number);

// True when s holds only digits, "+", "*" and "#": what a number in the
// call line may be made of.
bool dialable_only(const std::string &s);

// CALLER as the monitor wants it, without its leading "0": from the value
// of P-Asserted-Identity when there is one, else of From. Empty for an
// anonymous or withheld caller, a caller without digits, or a number too
// long for the monitor.
std::string map_caller(const std::string &pai, const std::string &from,
                       const std::string &country_code);

// CALLED: the number table's local number for the dialled one, else the
// dialled number in national form ("+CC..." and "00CC..." become "0...").
// Empty when there is no number to write.
std::string map_called(const std::string &to_or_ruri, const feed_config &cfg);

// The number written as "+" and digits where it can be, so that "+4930...",
// "004930..." and "030..." compare equal.
std::string canonical_number(const std::string &number, const std::string &country_code);

// The host name for the line: the short name, only letters, digits, "-"
// and "_"; "localhost" when nothing is left.
std::string line_host(const char *hostname);

// Builds the call line with its line end. Returns its length, or -1 when
// a field would not keep the monitor's format (nothing is written then).
int format_call_line(char *buf, std::size_t size, time_t when, const std::string &host,
                     const std::string &caller, const std::string &called);
