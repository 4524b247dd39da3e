// Fuzz target for the configuration reader: the input is a whole file.

#include "check.h"
#include "ringwatch.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A word of a log line or a field before an exec command: not empty, no
// white space, no comment sign.
static bool plain_word(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (std::isspace(static_cast<unsigned char>(*s)) || *s == '#')
            return false;
    return true;
}

static bool in_some_log_rule(const char *name)
{
    for (int i = 0; i < log_rule_count; i++)
        for (const char *target : log_rules[i].targets)
            if (std::strcmp(target, name) == 0)
                return true;
    return false;
}

static void check_log_rules()
{
    CHECK(log_rule_count >= 0 && log_rule_count <= MAX_LOG_RULES);
    for (int i = 0; i < log_rule_count; i++) {
        const log_rule *rule = &log_rules[i];
        CHECK(terminated(rule->called, sizeof rule->called));
        CHECK(plain_word(rule->called));
        CHECK(rule->targets[0][0] != '\0');
        bool ended = false;
        for (const char *target : rule->targets) {
            CHECK(terminated(target, FIELD_LEN));
            if (!target[0]) {
                ended = true;
                continue;
            }
            CHECK(!ended);   // no name behind the first empty slot
            CHECK(plain_word(target));
            CHECK(find_target(target) >= 0 || target_count == MAX_TARGETS);
        }
    }
}

static void check_exec_rules()
{
    CHECK(exec_rule_count >= 0 && exec_rule_count <= MAX_EXEC_RULES);
    for (int i = 0; i < exec_rule_count; i++) {
        const exec_rule *rule = &exec_rules[i];
        CHECK(terminated(rule->called, sizeof rule->called));
        CHECK(terminated(rule->caller, sizeof rule->caller));
        CHECK(terminated(rule->command, sizeof rule->command));
        CHECK(rule->called[0] != '\0' && !std::strpbrk(rule->called, " \t#"));
        CHECK(rule->caller[0] != '\0' && !std::strpbrk(rule->caller, " \t#"));
        CHECK(!std::strpbrk(rule->command, "\r\n\t#"));
    }
}

static void check_targets()
{
    CHECK(target_count >= 0 && target_count <= MAX_TARGETS);
    for (int i = 0; i < target_count; i++) {
        const target_entry *t = &target_table[i];
        CHECK(terminated(t->name, sizeof t->name));
        CHECK(plain_word(t->name));
        CHECK(find_target(t->name) == i);   // registered once
        CHECK(in_some_log_rule(t->name));   // only the targets of accepted rules
        CHECK(t->last.called[0] == '\0');
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader warns on standard error for most inputs. Only the stream
    // the daemon writes to is pointed at /dev/null: descriptor 2 stays, so
    // the fuzzer's and the sanitizers' reports still show.
    property_out = stderr;
    std::FILE *null = std::fopen("/dev/null", "w");
    if (!null) {
        std::perror("/dev/null");
        std::exit(1);
    }
    stderr = null;
    syslog_mode = false;
    log_dir = nullptr;   // no call log files are created
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    log_rule_count = 0;
    exec_rule_count = 0;
    target_count = 0;
    std::memset(log_rules, 0, sizeof log_rules);
    std::memset(exec_rules, 0, sizeof exec_rules);
    std::memset(target_table, 0, sizeof target_table);

    std::FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f)
        return 0;
    read_config_from(f);
    std::fclose(f);

    check_log_rules();
    check_exec_rules();
    check_targets();
    return 0;
}
