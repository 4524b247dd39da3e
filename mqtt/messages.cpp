// messages.cpp - the call's texts, from the -call arguments to the JSON.

#include "messages.h"

#include <cctype>
#include <cstdio>
#include <cstring>

bool dialled_number(const std::string &text, std::size_t max)
{
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+'))
            return false;
    return true;
}

// Digits at text[at..at+n) as a number; -1 when any is not a digit.
static int digits_at(const char *text, std::size_t at, std::size_t n)
{
    int v = 0;
    for (std::size_t i = at; i < at + n; i++) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

bool iso_local_time(const char *date, const char *time_of_day, std::string *out)
{
    if (std::strlen(date) != 10 || date[4] != '/' || date[7] != '/')
        return false;
    if (std::strlen(time_of_day) != 8 || time_of_day[2] != ':' || time_of_day[5] != ':')
        return false;
    int year = digits_at(date, 0, 4), month = digits_at(date, 5, 2), day = digits_at(date, 8, 2);
    int hour = digits_at(time_of_day, 0, 2), minute = digits_at(time_of_day, 3, 2),
        second = digits_at(time_of_day, 6, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 59)
        return false;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    if (mktime(&tm) == static_cast<time_t>(-1))
        return false;
    // mktime moves a day or an hour that does not exist; such a time never
    // came from the monitor's clock
    if (tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day || tm.tm_hour != hour
        || tm.tm_min != minute || tm.tm_sec != second)
        return false;
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, month, day, hour,
                          minute, second, sign, offset / 3600, offset % 3600 / 60);
    if (n != static_cast<int>(ISO_TIME_LEN))
        return false;
    out->assign(text, static_cast<std::size_t>(n));
    return true;
}

std::string call_line(const char *caller, const char *called, const char *date, const char *time_of_day,
                      std::string *fault)
{
    if (!dialled_number(caller, MAX_CALLER_LEN)) {
        *fault = std::string("CALLER is 1 to 31 digits and +: ") + caller;
        return std::string();
    }
    if (!dialled_number(called, MAX_CALLED_LEN)) {
        *fault = std::string("CALLED is 1 to 63 digits and +: ") + called;
        return std::string();
    }
    std::string iso;
    if (!iso_local_time(date, time_of_day, &iso)) {
        *fault = std::string("DATE TIME is a local time YYYY/MM/DD HH:MM:SS: ") + date + " " + time_of_day;
        return std::string();
    }
    std::string line = std::string(caller) + " " + called + " " + iso + "\n";
    static_assert(MAX_CALLER_LEN + MAX_CALLED_LEN + ISO_TIME_LEN + 3 <= MAX_LINE_LEN, "a line fits");
    return line;
}

// An ISO 8601 time as iso_local_time writes it.
static bool iso_shape(const std::string &t)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd+dd:dd";
    static_assert(sizeof shape - 1 == ISO_TIME_LEN, "the shape is a whole time");
    if (t.size() != ISO_TIME_LEN)
        return false;
    for (std::size_t i = 0; i < ISO_TIME_LEN; i++) {
        char want = shape[i];
        bool ok = want == 'd' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0
                  : want == '+' ? t[i] == '+' || t[i] == '-'
                                : t[i] == want;
        if (!ok)
            return false;
    }
    // the fields in their ranges, as iso_local_time writes them
    const char *p = t.c_str();
    int month = digits_at(p, 5, 2), day = digits_at(p, 8, 2), hour = digits_at(p, 11, 2),
        minute = digits_at(p, 14, 2), second = digits_at(p, 17, 2), off_hour = digits_at(p, 20, 2),
        off_minute = digits_at(p, 23, 2);
    return digits_at(p, 0, 4) >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23
           && minute <= 59 && second <= 59 && off_hour <= 14 && off_minute <= 59;
}

bool parse_call_line(const std::string &line, call_text *call)
{
    std::size_t a = line.find(' ');
    if (a == std::string::npos)
        return false;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string::npos)
        return false;
    std::string caller = line.substr(0, a), called = line.substr(a + 1, b - a - 1), time = line.substr(b + 1);
    if (!dialled_number(caller, MAX_CALLER_LEN) || !dialled_number(called, MAX_CALLED_LEN) || !iso_shape(time))
        return false;
    call->caller = caller;
    call->called = called;
    call->time = time;
    return true;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else if (u >= 0x80) {
            out += "\\ufffd";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string call_json(const call_text &call, const std::string &host)
{
    std::string caller = call.caller == "0" ? std::string() : call.caller;
    return "{\"event_type\":\"incoming_call\",\"caller\":" + json_string(caller) + ",\"called\":"
           + json_string(call.called) + ",\"time\":" + json_string(call.time) + ",\"host\":" + json_string(host)
           + "}";
}

std::string node_name(const std::string &host)
{
    std::string node = host;
    for (char &c : node) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(u < 0x80 && (std::isalnum(u) || c == '_' || c == '-')))
            c = '_';
    }
    if (node.empty())
        node = "_";
    return node;
}
