// ringwatch-check - reads a configuration file with the monitor's own reader
// and shows the rules, the target table and, for one call, the log files it
// would be written to and the commands that would run. Runs nothing and
// writes no file.
#include "ringwatch.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage_text[] =
    "usage: ringwatch-check [-log-dir DIR] [FILE [CALLER CALLED]]\n"
    "  FILE defaults to the monitor's configuration file; CALLER is the\n"
    "  caller's number as the kernel reports it (without the leading \"0\",\n"
    "  \"\" for none), CALLED the number dialled; options may stand anywhere,\n"
    "  and every argument after \"--\" is FILE, CALLER or CALLED\n";

const char warning_prefix[] = "ringwatch: warning: ";

std::string shown_log_dir = "LOGDIR";   // the log directory shown in file names
bool log_dir_given = false;

[[noreturn]] void usage(const std::string &msg)
{
    if (!msg.empty())
        std::fprintf(stderr, "ringwatch-check: %s\n", msg.c_str());
    std::fputs(usage_text, stderr);
    std::exit(2);
}

// What the monitor's reader wrote to standard error while it handled one
// line (or one piece of a longer line): one warning.
struct warning {
    long line;
    std::string text;
};

std::vector<std::pair<long, long>> pieces;   // (line, end offset) of each piece that wrote

// Called by the reader after each piece: standard error is the capture, and
// what it has grown by since the last piece is this piece's.
void note_piece(long line_number)
{
    std::fflush(stderr);
    off_t end = lseek(2, 0, SEEK_CUR);
    if (end > (pieces.empty() ? 0 : pieces.back().second))
        pieces.emplace_back(line_number, static_cast<long>(end));
}

// Runs the monitor's reader on the file with standard error diverted into a
// temporary file, then writes each warning to standard error as
// "FILE:LINE: " and the monitor's text, ended by a line end where the text
// has lost its own. Returns the warnings in file order.
std::vector<warning> read_with_warnings(const char *path)
{
    std::FILE *capture = std::tmpfile();
    if (!capture) {
        std::fprintf(stderr, "ringwatch-check: cannot create a temporary file: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::fflush(stderr);
    int saved = dup(2);
    if (saved < 0 || dup2(fileno(capture), 2) < 0) {
        std::fprintf(stderr, "ringwatch-check: cannot divert standard error: %s\n", std::strerror(errno));
        std::exit(1);
    }
    config_piece_done = note_piece;
    read_config_file(path);
    config_piece_done = nullptr;
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);

    std::string text;
    std::rewind(capture);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0)
        text.append(buf, n);
    std::fclose(capture);

    std::vector<warning> warnings;
    long start = 0;
    for (const auto &piece : pieces) {
        warnings.push_back({piece.first, text.substr(start, piece.second - start)});
        start = piece.second;
    }
    if (static_cast<std::size_t>(start) < text.size())   // written after the last line
        warnings.push_back({0, text.substr(start)});
    for (const warning &w : warnings) {
        std::string shown = w.line ? std::string(path) + ":" + std::to_string(w.line) + ": " + w.text : w.text;
        if (shown.back() != '\n')
            shown += '\n';
        std::fputs(shown.c_str(), stderr);
    }
    return warnings;
}

std::size_t count_of(const std::vector<warning> &warnings, const char *what)
{
    std::string head = std::string(warning_prefix) + what;
    std::size_t n = 0;
    for (const warning &w : warnings)
        if (w.text.compare(0, head.size(), head) == 0)
            n++;
    return n;
}

// Flushes and closes standard output: status if all of it was written,
// else 1 with a message.
int finish_output(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "ringwatch-check: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}

// Four decimal parts of at most 255: 1 written as the monitor writes a
// peer's address, 2 with leading zeros (so never matched), 0 no address.
int address_form(const char *name)
{
    int parts = 0;
    bool zeros = false;
    const char *p = name;
    for (;;) {
        const char *start = p;
        int value = 0;
        while (*p >= '0' && *p <= '9' && p - start < 3)
            value = value * 10 + (*p++ - '0');
        if (p == start || value > 255 || (*p >= '0' && *p <= '9'))
            return 0;
        if (p - start > 1 && *start == '0')
            zeros = true;
        parts++;
        if (*p == '\0')
            break;
        if (*p != '.' || parts == 4)
            return 0;
        p++;
    }
    if (parts != 4)
        return 0;
    return zeros ? 2 : 1;
}

void show_log_rules(std::size_t dropped)
{
    std::printf("log rules (%d of %d", log_rule_count, MAX_LOG_RULES);
    if (dropped)
        std::printf(", %zu more dropped: see the warnings \"too many log rules, rule dropped\"", dropped);
    std::printf("):\n");
    if (log_rule_count == 0)
        std::printf("  none: every call goes to the general log file\n");
    for (int i = 0; i < log_rule_count; i++) {
        const log_rule *rule = &log_rules[i];
        int targets = 0;
        std::printf("  %d. %s ->", i + 1, rule->called);
        for (const char *target : rule->targets) {
            if (!target[0])
                break;
            std::printf(" %s", target);
            targets++;
        }
        std::printf("\n");
        int first = find_log_rule(rule->called);
        if (first != i)
            std::printf("     never used: log rule %d takes the calls to %s\n", first + 1, rule->called);
        if (targets == MAX_RULE_TARGETS)
            std::printf("     %d targets, the most a rule holds: names behind them on its line are ignored\n",
                        MAX_RULE_TARGETS);
    }
}

void show_targets()
{
    std::printf("\ntargets (%d of %d), in the order they were registered:\n", target_count, MAX_TARGETS);
    if (target_count == 0)
        std::printf("  none: every query gets the most recent call of all\n");
    for (int i = 0; i < target_count; i++) {
        const char *name = target_table[i].name;
        std::printf("  %d. %s\n", i + 1, name);
        int form = address_form(name);
        if (form == 1)
            std::printf("     a host's address: queries from %s get this target's most recent call\n", name);
        else if (form == 2)
            std::printf("     leading zeros: no host's address is ever written so, queries never match it\n");
    }

    // Names the table had no room for; each is shown once.
    std::vector<std::string> shown;
    for (int i = 0; i < log_rule_count; i++) {
        for (const char *target : log_rules[i].targets) {
            if (!target[0])
                break;
            if (find_target(target) >= 0 || std::find(shown.begin(), shown.end(), target) != shown.end())
                continue;
            shown.push_back(target);
            std::printf("  not in the table, which holds %d: %s\n"
                        "     its calls still reach its file, but it keeps no most recent call\n",
                        MAX_TARGETS, target);
        }
    }
}

void show_exec_rules(std::size_t dropped)
{
    std::printf("\nexec rules (%d of %d", exec_rule_count, MAX_EXEC_RULES);
    if (dropped)
        std::printf(", %zu more dropped: see the warnings \"too many exec rules, rule dropped\"", dropped);
    std::printf("):\n");
    if (exec_rule_count == 0)
        std::printf("  none\n");
    for (int i = 0; i < exec_rule_count; i++) {
        const exec_rule *rule = &exec_rules[i];
        std::printf("  %d. %s %s '%s'\n", i + 1, rule->called, rule->caller, rule->command);
        if (std::strcmp(rule->caller, "*") != 0 && rule->caller[0] != '0')
            std::printf("     never matches: caller numbers begin with \"0\"\n");
    }
}

// "<log dir>/ringwatch-<target>.log", or the general file without a target;
// with a real log directory also whether the monitor can form the path.
void show_log_file(const char *target, const std::string &note)
{
    std::string path = shown_log_dir + (target ? "/ringwatch-" + std::string(target) + ".log" : "/ringwatch.log");
    std::printf("  %s", path.c_str());
    if (log_dir_given && path.size() >= PATH_LEN)
        std::printf("   (longer than %zu characters: the monitor skips this file)", PATH_LEN - 1);
    else if (!note.empty())
        std::printf("   (%s)", note.c_str());
    std::printf("\n");
}

void show_call(const std::string &kernel_caller, const std::string &kernel_called)
{
    // The call goes through the monitor's own line reader, as a kernel line.
    std::string line = "<6>isdn_net: call from " + kernel_caller + ",1,0 -> " + kernel_called + "\n";
    char caller[FIELD_LEN];
    char called[FIELD_LEN];
    std::printf("\n");
    if (parse_call_line(line.c_str(), false, caller, sizeof caller, called, sizeof called) < 0) {
        std::printf("call 0%s -> %s: no call for the monitor, which ignores a call line whose caller number "
                    "(with its \"0\") or called number is longer than %zu characters\n",
                    kernel_caller.c_str(), kernel_called.c_str(), FIELD_LEN - 1);
        return;
    }

    const char *when = format_timestamp(std::time(nullptr));
    copy_text(last_call.when, sizeof last_call.when, when);
    copy_text(last_call.caller, sizeof last_call.caller, caller);
    copy_text(last_call.called, sizeof last_call.called, called);
    std::printf("call %s -> %s at %s\n", caller, called, last_call.when);

    std::printf("log files (only when the monitor runs with a log directory%s):\n",
                log_dir_given ? "" : ", LOGDIR here");
    int r = find_log_rule(called);
    if (r < 0) {
        show_log_file(nullptr, "the general log file: no log rule for " + std::string(called));
    } else {
        for (const char *target : log_rules[r].targets) {
            if (!target[0])
                break;
            std::string note = "log rule " + std::to_string(r + 1);
            if (find_target(target) < 0)
                note += "; no room in the target table: no most recent call kept";
            show_log_file(target, note);
        }
    }

    std::printf("commands, in order (none is run here):\n");
    int matched = 0;
    for (int i = 0; i < exec_rule_count; i++) {
        const exec_rule *rule = &exec_rules[i];
        if (!exec_rule_matches(rule, caller, called))
            continue;
        matched++;
        std::printf("  exec rule %d: ", i + 1);
        const char *unsafe = nullptr;
        int rc = expand_command(rule->command, called, &unsafe);
        if (rc == EXPAND_UNSAFE)
            std::printf("not run: \"not a telephone number, command not run: %s\"\n", unsafe);
        else if (rc == EXPAND_TOO_LONG)
            std::printf("not run: \"command too long, not run: %s\"\n", rule->command);
        else
            std::printf("runs '%s'\n", command_buffer);
    }
    if (matched == 0)
        std::printf("  none\n");
}

bool has_space(const std::string &text)
{
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> operands;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (options_end || opt.empty() || opt[0] != '-') {
            operands.push_back(argv[i]);
            continue;
        }
        if (opt == "--") {
            options_end = true;
            continue;
        }
        if (opt == "-h" || opt == "-help" || opt == "--help") {
            std::fputs(usage_text, stdout);
            return finish_output(0);
        }
        if (opt == "--version") {
            std::printf("ringwatch-check %s\n", RINGWATCH_VERSION);
            return finish_output(0);
        }
        if (opt != "-log-dir")
            usage("unknown option " + opt);
        if (i + 1 >= argc)
            usage("-log-dir needs a directory");
        shown_log_dir = argv[++i];
        log_dir_given = true;
    }
    std::size_t rest = operands.size();
    if (rest != 0 && rest != 1 && rest != 3)
        usage(rest == 2 ? "a call needs CALLER and CALLED" : "too many arguments");
    const char *path = rest ? operands[0] : config_path;
    bool with_call = rest == 3;
    std::string kernel_caller = with_call ? operands[1] : "";
    std::string kernel_called = with_call ? operands[2] : "";
    if (with_call && (has_space(kernel_caller) || kernel_caller.find(',') != std::string::npos))
        usage("CALLER is one word without a comma, as in the kernel's call line");
    if (with_call && (kernel_called.empty() || has_space(kernel_called)))
        usage("CALLED is one word, as in the kernel's call line");

    // The monitor takes a file it cannot open for no rules at all; here only
    // a missing file means that, anything else is something to fix.
    std::FILE *f = std::fopen(path, "r");
    if (!f && errno != ENOENT) {
        std::fprintf(stderr, "ringwatch-check: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    bool found = f != nullptr;
    if (found) {
        struct stat st {};
        bool directory = fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
        std::fclose(f);
        if (directory) {
            std::fprintf(stderr, "ringwatch-check: cannot read %s: %s\n", path, std::strerror(EISDIR));
            return 1;
        }
    }

    std::vector<warning> warnings;
    if (!found)
        std::printf("no configuration file %s: the monitor runs without rules\n", path);
    else
        warnings = read_with_warnings(path);

    if (found) {
        std::printf("configuration file %s\n\n", path);
        show_log_rules(count_of(warnings, "too many log rules, rule dropped: "));
        show_targets();
        show_exec_rules(count_of(warnings, "too many exec rules, rule dropped: "));
    }
    if (with_call)
        show_call(kernel_caller, kernel_called);

    std::size_t count = warnings.size();
    if (found) {
        std::printf("\nsummary: %d of %d log rules, %d of %d targets, %d of %d exec rules, ",
                    log_rule_count, MAX_LOG_RULES, target_count, MAX_TARGETS, exec_rule_count, MAX_EXEC_RULES);
        if (count == 0)
            std::printf("no warning\n");
        else
            std::printf("%zu warning%s (on standard error): the monitor skips those lines\n",
                        count, count == 1 ? "" : "s");
    }
    return finish_output(warnings.empty() ? 0 : 1);
}
