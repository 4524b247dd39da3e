// commands.cpp - the exec rules: matching a call, expanding, running.

#include "ringwatch.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

char command_buffer[COMMAND_LEN];

constexpr std::size_t DATE_LEN = 10;     // "YYYY/MM/DD" at the start of the date-time text
constexpr std::size_t TIME_OFFSET = 11;  // "HH:MM:SS" from the twelfth character on
constexpr std::size_t TIME_LEN = 8;

// A number goes into a shell command only when it is made of digits and
// "+": nothing a caller sends can then add shell syntax to the command.
bool safe_number(const char *number)
{
    for (const char *p = number; *p; p++)
        if (!((*p >= '0' && *p <= '9') || *p == '+'))
            return false;
    return true;
}

// Appends len bytes of text at *pos; false when the buffer would overflow.
static bool put(std::size_t *pos, const char *text, std::size_t len)
{
    if (len >= COMMAND_LEN - *pos)
        return false;
    std::memcpy(command_buffer + *pos, text, len);
    *pos += len;
    return true;
}

// Appends the piece of text from offset on, at most len bytes of it.
static bool put_part(std::size_t *pos, const char *text, std::size_t offset, std::size_t len)
{
    std::size_t n = std::strlen(text);
    if (offset > n)
        offset = n;
    if (n - offset < len)
        len = n - offset;
    return put(pos, text + offset, len);
}

// Fills the template's escapes from last_call and the called number into
// command_buffer. Returns 0, EXPAND_TOO_LONG when the command would not fit
// (it is never cut: a cut command is another command), or EXPAND_UNSAFE
// when a number to put in holds other characters than a telephone number
// (that number is left in *unsafe).
int expand_command(const char *tmpl, const char *called, const char **unsafe)
{
    std::size_t pos = 0;
    command_buffer[0] = '\0';
    for (const char *p = tmpl; *p; p++) {
        bool ok;
        if (*p != '%') {
            ok = put(&pos, p, 1);
        } else if (p[1] == '\0') {
            ok = put(&pos, "%", 1);
        } else {
            p++;
            switch (*p) {
            case '%':
                ok = put(&pos, "%", 1);
                break;
            case 'd':
                ok = put_part(&pos, last_call.when, 0, DATE_LEN);
                break;
            case 't':
                ok = put_part(&pos, last_call.when, TIME_OFFSET, TIME_LEN);
                break;
            case 'm':
                if (!safe_number(called)) {
                    if (unsafe)
                        *unsafe = called;
                    return EXPAND_UNSAFE;
                }
                ok = put(&pos, called, std::strlen(called));
                break;
            case 'p':
                if (!safe_number(last_call.caller)) {
                    if (unsafe)
                        *unsafe = last_call.caller;
                    return EXPAND_UNSAFE;
                }
                ok = put(&pos, last_call.caller, std::strlen(last_call.caller));
                break;
            default:
                ok = put(&pos, p - 1, 2);
                break;
            }
        }
        if (!ok)
            return EXPAND_TOO_LONG;
        command_buffer[pos] = '\0';
    }
    return 0;
}

bool exec_rule_matches(const exec_rule *rule, const char *caller, const char *called)
{
    return std::strcmp(rule->called, called) == 0
        && (std::strcmp(rule->caller, "*") == 0 || std::strcmp(rule->caller, caller) == 0);
}

// Runs, in file order and one after the other, every exec rule for the call.
void run_command_rules(const char *caller, const char *called)
{
    for (int i = 0; i < exec_rule_count; i++) {
        const exec_rule *rule = &exec_rules[i];
        if (!exec_rule_matches(rule, caller, called))
            continue;
        const char *unsafe = nullptr;
        int rc = expand_command(rule->command, called, &unsafe);
        if (rc == EXPAND_UNSAFE) {
            report_warning("not a telephone number, command not run", unsafe, true);
            continue;
        }
        if (rc == EXPAND_TOO_LONG) {
            report_warning("command too long, not run", rule->command, true);
            continue;
        }
        report(LOG_INFO, "executing '%s'", command_buffer);
        (void)!std::system(command_buffer);
    }
}
