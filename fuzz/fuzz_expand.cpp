// Fuzz target for the command rules: expand_command and run_command_rules
// with any template and hostile numbers.
//
// Input: template, a zero byte, caller number, a zero byte, called number,
// and optionally a zero byte and a date-time text. Missing parts are empty.
// The caller goes into last_call cut to its field, as the call detection
// stores it. Without a date-time text last_call holds a real one; a given
// one keeps only digits, "/" and ":" (it comes from format_timestamp, never
// from outside) and may be short, as before the first call.
//
// The daemon's commands never reach the shell: this file defines system(),
// which the core library's call binds to; while a rule runs it only records
// the command. At all other times it hands over to the C library's system(),
// which libFuzzer itself uses to start its jobs (-fork, -merge).

#include "check.h"
#include "ringwatch.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

static bool recording = false;
static int system_calls = 0;
static std::string system_command;

extern "C" int system(const char *command)
{
    if (!recording) {
        using system_fn = int (*)(const char *);
        static auto real = reinterpret_cast<system_fn>(dlsym(RTLD_NEXT, "system"));
        return real ? real(command) : -1;
    }
    if (!command)
        return 1;
    system_calls++;
    system_command = command;
    return 0;
}

static void run_rules_recorded(const char *caller, const char *called)
{
    system_calls = 0;
    system_command.clear();
    recording = true;
    run_command_rules(caller, called);
    recording = false;
}

// The daemon's messages go into memory, so that each run can be checked.
constexpr std::size_t CAPTURE_LEN = 8192;
static char out_buf[CAPTURE_LEN];
static char err_buf[CAPTURE_LEN];
static std::FILE *out_stream = nullptr;
static std::FILE *err_stream = nullptr;
static char real_when[FIELD_LEN];

static std::string captured(std::FILE *f, const char *buf)
{
    std::fflush(f);
    long n = std::ftell(f);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

static bool telephone_number(const std::string &s)
{
    return s.find_first_not_of("0123456789+") == std::string::npos;
}

static const char SHELL_SPECIAL[] = "$`\\\"';&|<>(){}[]*?~#!";

static std::string shell_special_set(const char *s)
{
    bool seen[256] = {};
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (std::strchr(SHELL_SPECIAL, c) || std::isspace(c))
            seen[c] = true;
    }
    std::string set;
    for (int c = 1; c < 256; c++)
        if (seen[c])
            set += static_cast<char>(c);
    return set;
}

struct expansion {
    std::string text;         // the whole expansion, however long
    bool used_caller = false;
    bool used_called = false;
};

// The escape table written out plainly.
static expansion reference_expand(const std::string &tmpl, const std::string &when,
                                  const std::string &caller, const std::string &called)
{
    expansion e;
    for (std::size_t i = 0; i < tmpl.size(); i++) {
        char c = tmpl[i];
        if (c != '%') {
            e.text += c;
            continue;
        }
        if (i + 1 == tmpl.size()) {
            e.text += '%';
            break;
        }
        char x = tmpl[++i];
        switch (x) {
        case '%': e.text += '%'; break;
        case 'd': e.text += when.substr(0, 10); break;
        case 't': e.text += when.size() > 11 ? when.substr(11, 8) : std::string(); break;
        case 'm': e.text += called; e.used_called = true; break;
        case 'p': e.text += caller; e.used_caller = true; break;
        default: e.text += '%'; e.text += x; break;
        }
    }
    return e;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    property_out = stderr;
    out_stream = fmemopen(out_buf, sizeof out_buf, "w");
    err_stream = fmemopen(err_buf, sizeof err_buf, "w");
    if (!out_stream || !err_stream) {
        std::perror("fmemopen");
        std::exit(1);
    }
    stdout = out_stream;
    stderr = err_stream;
    syslog_mode = false;
    copy_text(real_when, sizeof real_when, format_timestamp(1700000000));

    // Make sure that the rules reach the recording system() and no shell.
    exec_rule_count = 1;
    copy_text(exec_rules[0].called, sizeof exec_rules[0].called, "45");
    copy_text(exec_rules[0].caller, sizeof exec_rules[0].caller, "*");
    copy_text(exec_rules[0].command, sizeof exec_rules[0].command, "true");
    copy_text(last_call.caller, sizeof last_call.caller, "0301");
    run_rules_recorded("0301", "45");
    if (system_calls != 1 || system_command != "true") {
        std::fprintf(property_out, "system() is not the recording one: not fuzzing\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string parts[4];
    int part = 0;
    for (std::size_t i = 0; i < size && part < 4; i++) {
        if (data[i] == '\0')
            part++;
        else
            parts[part] += static_cast<char>(data[i]);
    }
    const std::string &tmpl = parts[0];
    const std::string &called = parts[2];
    copy_text(last_call.caller, sizeof last_call.caller, parts[1].c_str());
    const std::string caller = last_call.caller;
    if (part < 3) {
        copy_text(last_call.when, sizeof last_call.when, real_when);
    } else {
        std::string when;
        for (char c : parts[3])
            if ((c >= '0' && c <= '9') || c == '/' || c == ':')
                when += c;
        copy_text(last_call.when, sizeof last_call.when, when.c_str());
    }

    int rc = expand_command(tmpl.c_str(), called.c_str());
    CHECK(rc == 0 || rc == EXPAND_TOO_LONG || rc == EXPAND_UNSAFE);
    CHECK(std::memchr(command_buffer, '\0', COMMAND_LEN) != nullptr);

    expansion want = reference_expand(tmpl, last_call.when, caller, called);
    bool unsafe = (want.used_called && !telephone_number(called))
               || (want.used_caller && !telephone_number(caller));
    bool too_long = want.text.size() >= COMMAND_LEN;
    if (rc == 0) {
        // Only numbers made of digits and "+" went in, and the command is
        // exactly the one the escape table gives.
        CHECK(!unsafe && !too_long);
        CHECK(want.text == command_buffer);
        // A number never adds shell syntax: every special character of the
        // command comes from the template's literal text.
        CHECK(shell_special_set(command_buffer) == shell_special_set(tmpl.c_str()));
    } else if (rc == EXPAND_TOO_LONG) {
        CHECK(too_long);
    } else {
        CHECK(unsafe);
    }

    // The same through a rule, where the template and the called number
    // fit the rule's fields.
    if (tmpl.size() >= TEMPLATE_LEN || called.size() >= FIELD_LEN)
        return 0;
    exec_rule_count = 1;
    copy_text(exec_rules[0].called, sizeof exec_rules[0].called, called.c_str());
    copy_text(exec_rules[0].caller, sizeof exec_rules[0].caller, "*");
    copy_text(exec_rules[0].command, sizeof exec_rules[0].command, tmpl.c_str());
    std::rewind(out_stream);
    std::rewind(err_stream);
    run_rules_recorded(caller.c_str(), called.c_str());
    std::string out = captured(out_stream, out_buf);
    std::string err = captured(err_stream, err_buf);

    if (rc == 0) {
        CHECK(system_calls == 1);
        CHECK(system_command == want.text);
        CHECK(out == "ringwatch: executing '" + want.text + "'\n");
        CHECK(err.empty());
        return 0;
    }
    // A command that could not be formed whole runs not at all.
    CHECK(system_calls == 0);
    CHECK(out.empty());
    if (rc == EXPAND_TOO_LONG) {
        CHECK(err == "ringwatch: warning: command too long, not run: " + tmpl + "\n");
    } else {
        // The warning names a number that the template puts in and that is
        // not a telephone number.
        const std::string prefix = "ringwatch: warning: not a telephone number, command not run: ";
        bool names_called = want.used_called && !telephone_number(called)
                         && err == prefix + called + "\n";
        bool names_caller = want.used_caller && !telephone_number(caller)
                         && err == prefix + caller + "\n";
        CHECK(names_called || names_caller);
    }
    return 0;
}
