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

// The user part of a header value (From, To, P-Asserted-Identity: a URI
// in angle brackets behind a display name, or a bare one), decoded as libre
// decodes the header; or of a URI (the Request-URI). A tel: URI's number or
// the user part of a sip:/sips: URI, unescaped and without the parameters
// it may carry after a ";" (sip:+4930123;isub=1@gw). Empty when there is
// none or the text does not parse.
std::string header_user(const std::string &value);
std::string uri_user(const std::string &uri);

// The telephone number a user part holds, as it goes into the call line:
// digits, "*" and "#", a "+" only in front, and the visual separators of a
// tel: number ("-", ".", "(", ")"), which are dropped. Empty for anything
// else (a name such as "alice2" or "trunk-7"): no digits are pulled out
// of names, so no rule for a number runs for a name.
std::string telephone_number(const std::string &user);

// True when s holds only digits, "+", "*" and "#": what a number in the
// call line may be made of.
bool dialable_only(const std::string &s);

// CALLER as the monitor wants it, without its leading "0": from the value
// of P-Asserted-Identity when it holds a telephone number, else of From.
// "+CC..." and "00CC..." with the own country code become the national
// number without its trunk "0", another country's "+..." or "00..." becomes
// "0..." (the monitor shows "00..."), a national "0..." loses its "0".
// Empty for an anonymous or withheld caller, a name, or a number too long
// for the monitor.
std::string map_caller(const std::string &pai, const std::string &from,
                       const std::string &country_code);

// CALLED for the user part of To or the Request-URI: the number table's
// local number for it (a table line matches the user part as it is, or,
// for a telephone number, the same number in another written form), else
// a "*" line's, else the telephone number in national form ("+CC..." and
// "00CC..." become "0..."). Empty when there is no number to write (a name
// without a table line).
std::string map_called(const std::string &user, const feed_config &cfg);

// A telephone number written as "+" and digits where it can be, so that
// "+4930...", "004930..." and "030..." compare equal; empty for a user
// part that is not a telephone number.
std::string canonical_number(const std::string &number, const std::string &country_code);

// The host name for the line: the short name, only letters, digits, "-"
// and "_"; "localhost" when nothing is left.
std::string line_host(const char *hostname);

// Builds the call line with its line end. Returns its length, or -1 when
// a field would not keep the monitor's format (nothing is written then).
int format_call_line(char *buf, std::size_t size, time_t when, const std::string &host,
                     const std::string &caller, const std::string &called);
