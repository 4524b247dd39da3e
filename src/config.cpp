// config.cpp - the configuration file and the rule tables built from it.

#include "ringwatch.h"

#include <cctype>
#include <cstdio>
#include <cstring>

log_rule log_rules[MAX_LOG_RULES];
int log_rule_count = 0;
exec_rule exec_rules[MAX_EXEC_RULES];
int exec_rule_count = 0;

constexpr int LOG_LINE_WORDS = 1 + MAX_RULE_TARGETS;   // the called number and the targets

static char *skip_blanks(char *p)
{
    while (*p == ' ')
        p++;
    return p;
}

// A text that does not fit its field is refused rather than cut: a cut
// number or name matches another one, a cut command runs another command.
static bool fits(const char *text, std::size_t size)
{
    if (std::strlen(text) < size)
        return true;
    report_warning("field too long", text, true);
    return false;
}

// "log <called> <target>...": up to 17 words, separated by any white space.
static void parse_log_line(char *line, char *p)
{
    char words[LOG_LINE_WORDS][FIELD_LEN];
    int count = 0;
    p = skip_blanks(p + 3);
    while (count < LOG_LINE_WORDS) {
        while (std::isspace(static_cast<unsigned char>(*p)))
            p++;
        if (!*p)
            break;
        char *start = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p)))
            p++;
        char save = *p;
        *p = '\0';
        bool ok = fits(start, FIELD_LEN);
        if (ok)
            copy_text(words[count++], FIELD_LEN, start);
        *p = save;
        if (!ok)
            return;
    }
    if (count < 2) {
        report_warning("wrong log command", line, false);
        return;
    }
    if (log_rule_count == MAX_LOG_RULES) {
        report_warning("too many log rules, rule dropped", words[0], true);
        return;
    }

    log_rule *rule = &log_rules[log_rule_count++];
    std::memset(rule, 0, sizeof *rule);
    copy_text(rule->called, sizeof rule->called, words[0]);
    for (int i = 1; i < count; i++)
        copy_text(rule->targets[i - 1], sizeof rule->targets[i - 1], words[i]);
    for (int i = 1; i < count; i++)
        register_target(words[i]);
}

// "exec <called> <caller> <command>": the first three fields are separated
// by blanks, the command runs to the first carriage return, else line feed.
static void parse_exec_line(char *line, char *p)
{
    char *called = skip_blanks(p + 4);
    char *end = std::strchr(called, ' ');
    if (!end) {
        report_warning("wrong exec command", line, false);
        return;
    }
    *end = '\0';

    char *caller = skip_blanks(end + 1);
    end = std::strchr(caller, ' ');
    if (!end) {
        report_warning("missing caller telno", line, true);
        return;
    }
    *end = '\0';

    char *command = skip_blanks(end + 1);
    end = std::strchr(command, '\r');
    if (!end)
        end = std::strchr(command, '\n');
    if (!end) {
        report_warning("missing newline in line", line, true);
        return;
    }
    *end = '\0';

    if (!fits(called, FIELD_LEN) || !fits(caller, FIELD_LEN) || !fits(command, TEMPLATE_LEN))
        return;
    if (exec_rule_count == MAX_EXEC_RULES) {
        report_warning("too many exec rules, rule dropped", called, true);
        return;
    }
    exec_rule *rule = &exec_rules[exec_rule_count++];
    copy_text(rule->called, sizeof rule->called, called);
    copy_text(rule->caller, sizeof rule->caller, caller);
    copy_text(rule->command, sizeof rule->command, command);
}

// Handles one line (or one piece of a longer line) of the file.
void parse_config_line(char *line)
{
    char *hash = std::strchr(line, '#');
    if (hash)
        *hash = '\0';

    char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0' || *p == '\r' || *p == '\n')
        return;
    for (char *q = p; *q; q++)
        if (*q == '\t')
            *q = ' ';

    if (std::strncmp(p, "log ", 4) == 0)
        parse_log_line(line, p);
    else if (std::strncmp(p, "exec ", 5) == 0)
        parse_exec_line(line, p);
    else
        report_warning("unknown command", line, false);
}

void (*config_piece_done)(long line_number) = nullptr;

// A line longer than the buffer is read, and handled, in pieces.
void read_config_from(std::FILE *f)
{
    char line[CONFIG_LINE_LEN];
    long line_number = 1;
    while (std::fgets(line, sizeof line, f)) {
        bool line_ends = std::strchr(line, '\n') != nullptr;
        parse_config_line(line);
        if (config_piece_done)
            config_piece_done(line_number);
        if (line_ends)
            line_number++;
    }
}

// A file that cannot be opened is no error: there are no rules.
void read_config_file(const char *path)
{
    std::FILE *f = std::fopen(path, "re");
    if (!f)
        return;
    read_config_from(f);
    std::fclose(f);
}

void read_config()
{
    read_config_file(config_path);
}
