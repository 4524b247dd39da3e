// ringwatch.h - what the modules share: limits, records, settings, functions.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>

#define PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

constexpr std::size_t FIELD_LEN = 32;         // a call_record text: 31 characters and the terminator
constexpr std::size_t LINE_LEN = 256;         // a source line: 255 bytes and the terminator
constexpr std::size_t WORD_LEN = 64;          // caller field and called number while a line is parsed
constexpr std::size_t CONFIG_LINE_LEN = 1024; // a configuration line: 1023 bytes and the terminator
constexpr std::size_t TEMPLATE_LEN = 128;     // an exec rule's command template
constexpr std::size_t COMMAND_LEN = 512;      // an expanded command
constexpr std::size_t PATH_LEN = 256;         // a log file name
constexpr std::size_t TIMESTAMP_LEN = 19;     // "YYYY/MM/DD HH:MM:SS"
constexpr int MAX_LOG_RULES = 16;
constexpr int MAX_EXEC_RULES = 16;
constexpr int MAX_RULE_TARGETS = 16;          // target names in one log rule
constexpr int MAX_TARGETS = 32;               // distinct targets in the target table
constexpr int REPEAT_SECONDS = 3;             // a same call within this many seconds is a repeat
constexpr int DEFAULT_QUERY_PORT = 5001;
constexpr int LISTEN_BACKLOG = 5;

struct call_record {
    char when[FIELD_LEN];     // "YYYY/MM/DD HH:MM:SS"
    char caller[FIELD_LEN];   // "0" and the caller's number
    char called[FIELD_LEN];   // empty: no call yet
};

struct log_rule {
    char called[FIELD_LEN];
    char targets[MAX_RULE_TARGETS][FIELD_LEN];   // the first empty slot ends the list
};

struct exec_rule {
    char called[FIELD_LEN];
    char caller[FIELD_LEN];                      // "*" matches every caller
    char command[TEMPLATE_LEN];
};

struct target_entry {
    char name[FIELD_LEN];
    call_record last;                            // the target's most recent call
};

// Fixed paths, set when the program is built.
extern const char *const config_path;
extern const char *const pid_path;
extern const char *const kmsg_path;

// Process settings, fixed once the command line has been read.
extern bool syslog_mode;
extern int query_port;
extern const char *source_path;    // nullptr: kernel format from kmsg_path
extern const char *log_dir;        // nullptr: no call log files
extern int source_fd;
extern int listen_fd;

// report.cpp
void open_system_log();
void report(int priority, const char *fmt, ...) PRINTF_LIKE(2, 3);
void report_warning(const char *what, const char *text, bool add_newline);
void report_error(bool prefixed, const char *fmt, ...) PRINTF_LIKE(2, 3);
void report_socket_error();
[[noreturn]] void fatal_perror(const char *word);
void copy_text(char *dst, std::size_t size, const char *src);

// service.cpp
void answer_info_request(int argc, char **argv);
void parse_command_line(int argc, char **argv);
void open_source();
void open_listener();
void write_pid_file();
[[noreturn]] void run_event_loop();

// detect.cpp
extern call_record last_call;
extern time_t last_call_time;
int read_line(int fd, char *buf, std::size_t size);
const char *format_timestamp(time_t t);
int parse_call_line(const char *line, bool logger_format, char *caller, std::size_t caller_size,
                    char *called, std::size_t called_size);
int handle_message_line();

// config.cpp
extern log_rule log_rules[MAX_LOG_RULES];
extern int log_rule_count;
extern exec_rule exec_rules[MAX_EXEC_RULES];
extern int exec_rule_count;
// Called, when set, after each piece of a line is handled, with the number
// of its line (from 1): how ringwatch-check places each warning.
extern void (*config_piece_done)(long line_number);
void read_config();
void read_config_file(const char *path);
void read_config_from(std::FILE *f);
void parse_config_line(char *line);

// calllog.cpp
extern target_entry target_table[MAX_TARGETS];
extern int target_count;
void register_target(const char *name);
void empty_target_files();
int find_target(const char *name);
void update_target_call(const char *name, const char *when, const char *caller, const char *called);
int find_log_rule(const char *called);
void log_call(const char *when, const char *caller, const char *called);

// commands.cpp
constexpr int EXPAND_TOO_LONG = -1;
constexpr int EXPAND_UNSAFE = -2;
extern char command_buffer[COMMAND_LEN];
bool safe_number(const char *number);
int expand_command(const char *tmpl, const char *called, const char **unsafe = nullptr);
bool exec_rule_matches(const exec_rule *rule, const char *caller, const char *called);
void run_command_rules(const char *caller, const char *called);

// query.cpp
void format_address(in_addr addr, char *buf, std::size_t size);
void serve_query(int fd, in_addr peer);
