// messages.h - the texts of a call: the -call arguments checked and turned
// into the hand-over line, that line checked again by the publisher, and
// the JSON the broker gets. Pure functions over text, apart from any I/O.
#pragma once

#include <ctime>
#include <string>

constexpr std::size_t MAX_CALLER_LEN = 31;   // characters of CALLER, "0" and the number
constexpr std::size_t MAX_CALLED_LEN = 63;   // characters of CALLED
constexpr std::size_t MAX_LINE_LEN = 128;    // bytes of a hand-over line, its "\n" included
constexpr std::size_t ISO_TIME_LEN = 25;     // "2027-01-02T13:52:47+01:00"

// One call as the hand-over line carries it.
struct call_text {
    std::string caller;   // "0" and the number; "0" alone: withheld
    std::string called;
    std::string time;     // ISO 8601 with the local offset
};

// CALLER and CALLED as the monitor puts them into a command: 1 to max
// characters, only digits and "+".
bool dialled_number(const std::string &text, std::size_t max);

// DATE "YYYY/MM/DD" and TIME "HH:MM:SS" (the monitor's local time) as ISO
// 8601 with the local offset, through mktime and tm_gmtoff. Returns false
// for text of another shape and for a time that the local clock never
// shows (30 February, 02:30 on the night the clocks go forward).
bool iso_local_time(const char *date, const char *time_of_day, std::string *out);

// The -call arguments as the line "CALLER CALLED ISO8601\n"; empty and
// *fault set when one of them is not what the monitor gives.
std::string call_line(const char *caller, const char *called, const char *date, const char *time_of_day,
                      std::string *fault);

// A hand-over line (without its "\n") taken apart and checked as strictly
// as -call checks its arguments.
bool parse_call_line(const std::string &line, call_text *call);

// The text as a JSON string, quotes included: '"', '\' and control
// characters escaped, a byte outside ASCII as U+FFFD.
std::string json_string(const std::string &text);

// {"event_type":"incoming_call","caller":...,"called":...,"time":...,"host":...};
// a withheld caller ("0") is "".
std::string call_json(const call_text &call, const std::string &host);

// The host name with every character outside [A-Za-z0-9_-] as "_": what
// goes into topics and identifiers.
std::string node_name(const std::string &host);
