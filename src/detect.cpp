// detect.cpp - reading the message source and recognising incoming calls.

#include "ringwatch.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

call_record last_call;
time_t last_call_time = 0;

static const char KERNEL_PREFIX[] = "<6>isdn_net: call from ";
static const char LOGGER_PREFIX[] = "kernel: isdn_net: call from ";
constexpr int LOGGER_FIELDS = 4;   // month, day, time of day, host name

// One byte per read, so that nothing behind the line end is taken from the
// source; a longer line arrives as several lines.
int read_line(int fd, char *buf, std::size_t size)
{
    std::size_t n = 0;
    while (n + 1 < size) {
        char c;
        if (read(fd, &c, 1) != 1) {
            buf[n] = '\0';
            return -1;
        }
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return 0;
}

const char *format_timestamp(time_t t)
{
    static char text[64];   // room for any year the C library can give
    tm local {};
    localtime_r(&t, &local);
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Past four blank-separated fields; nullptr when the line has fewer.
static const char *skip_logger_fields(const char *p)
{
    for (int i = 0; i < LOGGER_FIELDS; i++) {
        p = std::strchr(p, ' ');
        if (!p)
            return nullptr;
        while (*p == ' ')
            p++;
    }
    return p;
}

// Copies the next white-space separated word into dst. Returns the position
// behind it, or nullptr when there is no word or it does not fit.
static const char *scan_word(const char *p, char *dst, std::size_t size)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    const char *start = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p)))
        p++;
    std::size_t n = static_cast<std::size_t>(p - start);
    if (n == 0 || n >= size)
        return nullptr;
    std::memcpy(dst, start, n);
    dst[n] = '\0';
    return p;
}

// Reads "<caller>,<service>,<x> -> <called>" as the scan "%s -> %s" would.
// A word too long for its buffer makes the line no call: cut, it would be
// another number.
static int scan_call_text(const char *p, char *field, std::size_t field_size,
                          char *called, std::size_t called_size)
{
    field[0] = '0';
    p = scan_word(p, field + 1, field_size - 1);
    if (!p)
        return -1;
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    if (p[0] != '-' || p[1] != '>')
        return -1;
    return scan_word(p + 2, called, called_size) ? 0 : -1;
}

// Parses one source line. On a telephone call, leaves the caller number
// ("0" and the caller's number) and the called number and returns 0;
// returns -1 for every other line.
int parse_call_line(const char *line, bool logger_format, char *caller, std::size_t caller_size,
                    char *called, std::size_t called_size)
{
    const char *p = line;
    const char *prefix = KERNEL_PREFIX;
    std::size_t prefix_len = sizeof KERNEL_PREFIX - 1;
    if (logger_format) {
        p = skip_logger_fields(line);
        if (!p)
            return -1;
        prefix = LOGGER_PREFIX;
        prefix_len = sizeof LOGGER_PREFIX - 1;
    }
    if (std::strncmp(p, prefix, prefix_len) != 0)
        return -1;

    char field[WORD_LEN];
    char number[WORD_LEN];
    if (scan_call_text(p + prefix_len, field, sizeof field, number, sizeof number) < 0)
        return -1;

    char *first = std::strchr(field, ',');
    if (!first)
        return -1;
    char *second = std::strchr(first + 1, ',');
    if (!second)
        return -1;
    *second = '\0';
    if (std::strtol(first + 1, nullptr, 10) != 1)   // telephony only
        return -1;
    *first = '\0';

    // Numbers are kept whole everywhere: a number too long for a call
    // record makes the line no call.
    if (std::strlen(field) >= FIELD_LEN || std::strlen(number) >= FIELD_LEN)
        return -1;
    copy_text(caller, caller_size, field);
    copy_text(called, called_size, number);
    return 0;
}

static bool is_repeat(time_t now, const char *caller, const char *called)
{
    time_t age = now - last_call_time;
    return age >= 0 && age <= REPEAT_SECONDS
        && std::strcmp(caller, last_call.caller) == 0
        && std::strcmp(called, last_call.called) == 0;
}

int handle_message_line()
{
    static char line[LINE_LEN];
    if (read_line(source_fd, line, sizeof line) < 0) {
        report_error(true, "unexpected EOF");
        std::exit(1);
    }

    char caller[FIELD_LEN];
    char called[FIELD_LEN];
    if (parse_call_line(line, source_path != nullptr, caller, sizeof caller, called, sizeof called) < 0)
        return -1;

    time_t now = time(nullptr);
    const char *when = format_timestamp(now);
    if (is_repeat(now, caller, called)) {
        report(LOG_INFO, "incoming call: %s %s", when, line);
        return 0;
    }

    last_call_time = now;
    report(LOG_INFO, "incoming call: %s %s -> %s", when, caller, called);
    if (log_dir)
        log_call(when, caller, called);
    copy_text(last_call.when, sizeof last_call.when, when);
    copy_text(last_call.caller, sizeof last_call.caller, caller);
    copy_text(last_call.called, sizeof last_call.called, called);
    run_command_rules(caller, called);
    return 0;
}
