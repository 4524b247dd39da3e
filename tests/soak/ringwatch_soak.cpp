// ringwatch_soak.cpp - load and fault runs of the built monitor.
//
// The real ringwatch, started through the end-to-end harness, gets a long
// mix of lines that ringwatch-sim writes as fast as it can, while clients on
// 127.0.0.2 to 127.0.0.9 query it, and then a series of injected faults:
// clients that reset, never read or flood the listener, a log directory that
// disappears or turns read-only, a full file system, a command that hangs and
// a FIFO writer that goes away. Every accepted call must be in its log files
// exactly once and in order, and the monitor must hold as many descriptors
// and as much memory at the end as near the start.
//
//   ringwatch_soak --short   the CI run, well under a minute
//   ringwatch_soak --long    a million lines in the load run
//   --lines N, --seed S      change the load run
//   --clients N              query clients in the load run (0 to 8, default 8)
//   --log-on-disk            the load's log files on the disk, not on a tmpfs
//   other options go to gtest
//
// Prints the figures at the end; exits non-zero when a check failed.

#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RINGWATCH_SOURCE_DIR
#error "RINGWATCH_SOURCE_DIR must name the source tree"
#endif

namespace {

using steady = std::chrono::steady_clock;

long load_lines = 50000;          // lines fed in the load run
unsigned load_seed = 20261218;
bool long_mode = false;
std::string full_fs_dir;          // a 64 KiB tmpfs in this process's mount namespace
std::string full_fs_why;          // why there is none
std::string load_fs_dir;          // a tmpfs for the load's log files; empty: the run's directory
int load_clients = 8;             // --clients N: query clients in the load run, on 127.0.0.2 on
bool log_on_disk = false;         // --log-on-disk: the load's log files in the run's directory
std::string soak_dir;             // holds both

// ---- figures ----

struct figures {
    std::atomic<long> lines_fed {0};
    std::atomic<long> calls_accepted {0};    // by the rules, worked out from the input
    std::atomic<long> calls_logged {0};      // found in each of their files, once, in order
    std::atomic<long> calls_in_faults {0};   // accepted while a fault kept them from their files
    std::atomic<long> calls_lost {0};        // missing outside the injected faults
    std::atomic<long> calls_doubled {0};     // a call or a repeat in a file once too often
    std::atomic<long> repeats {0};
    std::atomic<long> queries_answered {0};  // connections the monitor closed, with or without a call
    std::atomic<long> queries_with_call {0};
    std::atomic<long> faults {0};
    std::mutex lock;
    std::map<std::string, long> fault_kinds;
    std::vector<std::string> notes;
} fig;

void count_fault(const std::string &kind, long n = 1)
{
    fig.faults += n;
    std::lock_guard<std::mutex> g(fig.lock);
    fig.fault_kinds[kind] += n;
}

void note(const std::string &text)
{
    std::lock_guard<std::mutex> g(fig.lock);
    fig.notes.push_back(text);
}

// ---- small helpers ----

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

int fd_count(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A counter of the TcpExt line of /proc/net/netstat (this network namespace).
long tcp_ext(const std::string &name)
{
    std::ifstream f("/proc/net/netstat");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.compare(0, 7, "TcpExt:") != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::strtol(value.c_str(), nullptr, 10);
    }
    return -1;
}

// Whether process pid has a child (the shell of a command it runs).
bool has_child(pid_t pid)
{
    DIR *d = opendir("/proc");
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        char *end;
        long n = std::strtol(e->d_name, &end, 10);
        if (*end || n <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        std::size_t paren = stat.rfind(')');
        char state;
        int ppid;
        if (paren != std::string::npos && std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Runs fn in a child process that has joined the mount namespace of pid.
bool in_mount_namespace(pid_t pid, const std::function<bool()> &fn)
{
    int ns = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return false;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(setns(ns, CLONE_NEWNS) == 0 && fn() ? 0 : 1);
    close(ns);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

time_t parse_when(const std::string &when)
{
    tm t {};
    if (std::sscanf(when.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return mktime(&t);
}

bool is_date_time(const std::string &s, std::size_t at)
{
    static const char shape[] = "dddd/dd/dd dd:dd:dd";
    if (s.size() < at + sizeof shape - 1)
        return false;
    for (std::size_t k = 0; k + 1 < sizeof shape; ++k) {
        char c = s[at + k];
        if (shape[k] == 'd' ? !(c >= '0' && c <= '9') : c != shape[k])
            return false;
    }
    return true;
}

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- calls and the files they belong in ----

struct call_id {
    std::string caller;   // with its leading "0", as the monitor forms it
    std::string called;
};

bool operator==(const call_id &a, const call_id &b)
{
    return a.caller == b.caller && a.called == b.called;
}

// A call line of the input as the rules take it: accepted, or a repeat of
// the last accepted call. A repeat is logged only if the monitor happened to
// read it more than 3 seconds after the first report of that call.
struct expected_call {
    call_id id;
    bool repeat = false;
};

struct log_entry {
    std::string when;
    call_id id;
};

// Reads a call log; every line must be "<date-time> <caller> <called>\n".
std::vector<log_entry> read_log(const std::string &path, std::vector<std::string> *bad)
{
    std::vector<log_entry> entries;
    std::string data = read_file(path);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) {
            bad->push_back("torn last line: \"" + data.substr(pos) + "\"");
            break;
        }
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        std::size_t sp = line.find(' ', 20);
        if (!is_date_time(line, 0) || line.size() < 21 || line[19] != ' ' || sp == std::string::npos) {
            bad->push_back("not a log line: \"" + line + "\"");
            continue;
        }
        log_entry e {line.substr(0, 19), {line.substr(20, sp - 20), line.substr(sp + 1)}};
        if (e.id.caller[0] != '0' || !all_digits(e.id.caller) || !all_digits(e.id.called)) {
            bad->push_back("not a log line: \"" + line + "\"");
            continue;
        }
        entries.push_back(e);
    }
    return entries;
}

struct match_result {
    long matched = 0;
    long lost = 0;
    long extra = 0;          // doubled, out of order, or never fed
    long late_repeats = 0;   // repeats legitimately taken as new calls
    std::vector<std::string> problems;
    std::vector<bool> found;   // per expected entry
};

// Lines up the calls found with the calls expected, in order. Expected
// repeats may be missing (they should be) and may be present only more than
// 3 seconds after the call they repeat.
match_result match_calls(const std::vector<expected_call> &expected, const std::vector<log_entry> &got)
{
    match_result r;
    r.found.assign(expected.size(), false);
    std::unordered_map<std::string, std::vector<std::size_t>> at;   // caller -> positions
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!expected[i].repeat)
            at[expected[i].id.caller].push_back(i);
    auto problem = [&](const std::string &text) {
        if (r.problems.size() < 10)
            r.problems.push_back(text);
    };
    std::size_t i = 0, j = 0;
    const log_entry *previous = nullptr;
    while (i < expected.size() || j < got.size()) {
        bool same = i < expected.size() && j < got.size() && expected[i].id == got[j].id;
        if (same && expected[i].repeat) {
            // Logged as a call only if read more than 3 s after the call it
            // repeats; otherwise this line is a later call of the same text
            // (callers without a number) or is found out below.
            long gap = previous ? static_cast<long>(parse_when(got[j].when) - parse_when(previous->when)) : -1;
            if (gap > 3) {
                ++r.late_repeats;
                r.found[i] = true;
                previous = &got[j];
                ++j;
            }
            ++i;
        } else if (same) {
            ++r.matched;
            r.found[i] = true;
            previous = &got[j];
            ++i;
            ++j;
        } else if (i < expected.size() && expected[i].repeat) {
            ++i;
        } else if (j == got.size()) {
            ++r.lost;
            problem("missing: " + expected[i].id.caller + " -> " + expected[i].id.called);
            ++i;
        } else if (i == expected.size()) {
            ++r.extra;
            problem("unexpected: " + got[j].when + " " + got[j].id.caller + " -> " + got[j].id.called);
            ++j;
        } else {
            auto it = at.find(got[j].id.caller);
            bool ahead = false;
            if (it != at.end())
                for (std::size_t k : it->second)
                    if (k > i && expected[k].id == got[j].id)
                        ahead = true;
            if (ahead) {
                ++r.lost;
                problem("missing: " + expected[i].id.caller + " -> " + expected[i].id.called);
                ++i;
            } else {
                ++r.extra;
                problem("doubled or out of order: " + got[j].when + " " + got[j].id.caller + " -> " +
                        got[j].id.called);
                ++j;
            }
        }
    }
    return r;
}

std::string join(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += "  " + l + "\n";
    return s;
}

// Checks that a log file holds exactly these calls (whole lines, in order)
// and counts them into the figures; returns the calls found.
std::vector<log_entry> expect_log(const std::string &path, const std::vector<call_id> &calls)
{
    std::vector<std::string> bad;
    std::vector<log_entry> got = read_log(path, &bad);
    EXPECT_TRUE(bad.empty()) << path << ":\n" << join(bad);
    std::vector<expected_call> expected;
    for (const call_id &c : calls)
        expected.push_back({c, false});
    match_result m = match_calls(expected, got);
    EXPECT_EQ(m.lost + m.extra, 0) << path << ":\n" << join(m.problems);
    fig.calls_lost += m.lost;
    fig.calls_doubled += m.extra;
    return got;
}

// ---- feeding lines ----

std::atomic<long> next_number {70000000};

// A caller number never used before in this run.
std::string fresh_caller()
{
    return std::to_string(next_number++);
}

// Runs ringwatch-sim on these item lines, writing system-logger lines into
// the run's FIFO.
void feed(daemon_run &d, const std::string &items, long lines, int timeout_ms = 60000)
{
    sim_result r = run_sim({"-syslog", "-o", d.fifo}, items, timeout_ms);
    EXPECT_EQ(r.status, 0) << "ringwatch-sim: " << r.err;
    fig.lines_fed += lines;
}

// Item lines for fresh calls to these called numbers, one each; the calls
// are added to *fed.
std::string fresh_calls(const std::vector<std::string> &called, std::vector<call_id> *fed)
{
    std::string items;
    for (const std::string &to : called) {
        std::string caller = fresh_caller();
        items += caller + " " + to + "\n";
        fed->push_back({"0" + caller, to});
    }
    fig.calls_accepted += static_cast<long>(called.size());
    return items;
}

// The reply line's caller and called number; false when there is none.
bool parse_reply(const std::string &data, call_id *id)
{
    if (data.size() < 24 || !is_date_time(data, 0) || data[19] != ' ' || data.compare(data.size() - 2, 2, "\r\n"))
        return false;
    std::string rest = data.substr(20, data.size() - 22);
    std::size_t sp = rest.find(' ');
    if (sp == std::string::npos)
        return false;
    *id = {rest.substr(0, sp), rest.substr(sp + 1)};
    return id->caller[0] == '0' && all_digits(id->caller) && all_digits(id->called);
}

// Queries until the reply names this call (the monitor has handled every line
// before it); false if it does not within the time-out.
bool wait_for_call(daemon_run &d, const call_id &id, const std::string &from = "127.0.0.4",
                   int timeout_ms = 20000)
{
    call_id got;
    return wait_for(
        [&] {
            query_result q = query(d.port, from, 5000);
            if (q.closed)
                ++fig.queries_answered;
            return q.closed && parse_reply(q.data, &got) && got == id;
        },
        timeout_ms);
}

// Ends a run: closes the FIFO's writer and expects the end of the monitor.
void end_run(daemon_run &d)
{
    d.close_writer();
    EXPECT_EQ(d.wait_exit(20000), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
}

// Every line of standard output is a call report or a repeat report (with the
// empty line behind the raw line it carries), or a command report.
void expect_only_call_reports(const std::string &out, long *accepted, long *repeats, long *commands)
{
    *accepted = *repeats = *commands = 0;
    std::istringstream s(out);
    std::string line;
    std::vector<std::string> odd;
    bool after_repeat = false;
    while (std::getline(s, line)) {
        if (after_repeat && line.empty()) {
            after_repeat = false;
            continue;
        }
        after_repeat = false;
        const std::string head = "ringwatch: incoming call: ";
        if (line.compare(0, head.size(), head) == 0 && is_date_time(line, head.size())) {
            std::string rest = line.substr(head.size() + 20);
            if (rest.find(" -> ") != std::string::npos && rest.find("kernel:") == std::string::npos) {
                ++*accepted;
            } else {
                ++*repeats;
                after_repeat = true;
            }
        } else if (line.compare(0, 22, "ringwatch: executing '") == 0) {
            ++*commands;
        } else if (odd.size() < 10) {
            odd.push_back(line);
        }
    }
    EXPECT_TRUE(odd.empty()) << "unexpected output:\n" << join(odd);
}

// ---- the load ----

// The called numbers of the load run and the files their calls go to.
const char load_config[] =
    "# calls to 45 and 46 go to the office and to one host each, 47 to a third host;\n"
    "# the second rule for 45 is never used, so 127.0.0.9 never hears of a call\n"
    "log 45 127.0.0.3 office\n"
    "log 46 127.0.0.5 office\n"
    "log 47 127.0.0.7\n"
    "log 45 127.0.0.9\n"
    "exec 50 * echo %p %m >> commands.out\n";

std::vector<std::string> files_for(const std::string &called)
{
    if (called == "45")
        return {"ringwatch-127.0.0.3.log", "ringwatch-office.log"};
    if (called == "46")
        return {"ringwatch-127.0.0.5.log", "ringwatch-office.log"};
    if (called == "47")
        return {"ringwatch-127.0.0.7.log"};
    return {"ringwatch.log"};
}

const std::vector<std::string> load_files = {"ringwatch.log", "ringwatch-127.0.0.3.log", "ringwatch-127.0.0.5.log",
                                             "ringwatch-127.0.0.7.log", "ringwatch-office.log",
                                             "ringwatch-127.0.0.9.log"};

// Writes the load as ringwatch-sim item lines and works out, as it goes,
// which call lines the monitor accepts and which it takes for repeats. Calls
// are distinct (each has a caller never used before), so a repeat arises
// only where a line is meant to be one: a copy of the last accepted call,
// right behind it or with other lines between.
class load_generator {
public:
    explicit load_generator(unsigned seed) : rng_(seed) {}

    std::string items;
    long lines = 0;
    std::vector<expected_call> calls;

    void add(long n)
    {
        for (long k = 0; k < n; ++k)
            add_one();
    }

    // A fresh call to this number; to 48, it ends a part of the load: once a
    // query shows it, the monitor has read everything before it.
    call_id add_fresh_call(const std::string &called = "48")
    {
        std::string caller = next_caller();
        add_call(caller + " " + called + "\n", {"0" + caller, called});
        return calls.back().id;
    }

private:
    std::mt19937 rng_;
    long next_ = 1000000;
    bool have_last_ = false;
    call_id last_;
    std::string last_item_;

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    std::string next_caller() { return std::to_string(next_++); }

    std::string pick_called()
    {
        static const char *const numbers[] = {"45", "45", "45", "45", "45", "46", "46", "46", "46", "47",
                                              "47", "47", "48", "48", "48", "48", "49", "49", "49", "49"};
        if (pick(200) == 0)
            return "50";   // runs a command
        return numbers[pick(20)];
    }

    void add_line(const std::string &item)
    {
        items += item;
        ++lines;
    }

    void add_call(const std::string &item, const call_id &id)
    {
        add_line(item);
        if (have_last_ && id == last_) {
            calls.push_back({id, true});
            return;
        }
        calls.push_back({id, false});
        have_last_ = true;
        last_ = id;
        last_item_ = item;
    }

    // A system-logger line as the logger would write it.
    static std::string logger_line(const std::string &text)
    {
        return "Dec 18 16:50:01 localhost " + text;
    }

    void add_one()
    {
        unsigned kind = pick(100);
        if (kind < 36) {
            std::string called = pick_called();
            if (pick(50) == 0) {
                add_call("- " + called + "\n", {"0", called});   // no caller number
            } else {
                std::string caller = next_caller();
                add_call(caller + " " + called + "\n", {"0" + caller, called});
            }
        } else if (kind < 46) {
            if (!have_last_) {
                add_one();
                return;
            }
            add_line(last_item_);   // a copy of the last accepted call: a repeat
            calls.push_back({last_, true});
        } else if (kind < 71) {
            add_other_line();
        } else if (kind < 90) {
            add_malformed();
        } else if (kind < 95) {
            add_edge_call();
        } else {
            add_long_line();
        }
    }

    // Lines that are no call lines at all.
    void add_other_line()
    {
        static const char *const others[] = {
            "CRON[2211]: (root) CMD (run-parts /etc/cron.hourly)",
            "sshd[912]: Accepted publickey for admin from 192.0.2.7 port 50122 ssh2",
            "kernel: isdn_net: ippp0: hangup",
            "kernel: eth0: link up, 100Mbps, full-duplex",
            "kernel: isdn_net: call from",
            "kernel: isdn: HiSax: dial 45",
            "rsyslogd: [origin software=\"rsyslogd\"] rsyslogd was HUPed",
            "kernel: ISDN call from 301 to 45"};
        add_line("raw " + logger_line(others[pick(std::size(others))]) + "\n");
    }

    // Lines that look like call lines but are none.
    void add_malformed()
    {
        std::string c = next_caller();
        switch (pick(10)) {
        case 0:   // service indicator 7: no telephone call
            add_line(c + " 45 7\n");
            break;
        case 1:
            add_line(c + " 46 11\n");
            break;
        case 2:   // one comma only
            add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1 -> 45") + "\n");
            break;
        case 3:   // no arrow
            add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 45") + "\n");
            break;
        case 4:   // no called number
            add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 ->") + "\n");
            break;
        case 5:   // only three fields before "kernel:"
            add_line("raw 16:50:01 localhost kernel: isdn_net: call from " + c + ",1,0 -> 45\n");
            break;
        case 6:   // the kernel's own format on a logger FIFO
            add_line("raw <6>isdn_net: call from " + c + ",1,0 -> 45\n");
            break;
        case 7:   // a caller number of 32 characters with its "0"
            add_line(std::string(31 - c.size(), '7') + c + " 48\n");
            break;
        case 8:   // a called number of 32 characters
            add_line(c + " " + std::string(32, '4') + "\n");
            break;
        default:   // another arrow
            add_line("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 => 45") + "\n");
            break;
        }
    }

    // Call lines at the edges of what is still a call.
    void add_edge_call()
    {
        std::string c = next_caller();
        switch (pick(4)) {
        case 0:   // service indicator 01 converts to 1
            add_call(c + " 47 01\n", {"0" + c, "47"});
            break;
        case 1: {   // a caller of 31 characters with its "0", a called number of 31
            std::string caller = std::string(30 - c.size(), '3') + c;
            std::string called(31, '9');
            add_call(caller + " " + called + "\n", {"0" + caller, called});
            break;
        }
        case 2:   // several blanks between the fields, a padded day
            add_call("raw Dec  8  16:50:01   localhost   kernel: isdn_net: call from " + c + ",1,0 ->   49\n",
                     {"0" + c, "49"});
            break;
        default:   // a tab behind the arrow
            add_call("raw " + logger_line("kernel: isdn_net: call from " + c + ",1,0 ->\t46") + "\n",
                     {"0" + c, "46"});
            break;
        }
    }

    // Lines of about 300 bytes, which the monitor reads as a piece of 255
    // bytes and the rest.
    void add_long_line()
    {
        std::string c = next_caller();
        switch (pick(3)) {
        case 0:
            add_line("raw " + std::string(300, 'x') + "\n");
            break;
        case 1: {   // a call line padded with blanks: the call is in the first piece
            std::string line = logger_line("kernel: isdn_net: call from " + c + ",1,0 -> 46");
            line.resize(300, ' ');
            add_call("raw " + line + "\n", {"0" + c, "46"});
            break;
        }
        default:   // 255 bytes of noise, then a call line: the rest is the call
            add_call("raw " + std::string(255, 'y') + logger_line("kernel: isdn_net: call from " + c + ",1,0 -> 47") +
                         "\n",
                     {"0" + c, "47"});
            break;
        }
    }
};

// What each client may hear: a host named as a target hears of its target's
// calls only, 127.0.0.9 (a target without calls) of none, the others of any.
struct reply_checker {
    std::unordered_map<std::string, std::size_t> index;   // caller -> position among the accepted calls
    std::set<std::string> no_caller_numbers;               // called numbers of calls without a caller

    explicit reply_checker(const std::vector<expected_call> &calls)
    {
        std::size_t n = 0;
        for (const expected_call &c : calls) {
            if (c.repeat)
                continue;
            if (c.id.caller == "0")
                no_caller_numbers.insert(c.id.called);
            else
                index[c.id.caller] = n;
            ++n;
        }
    }

    static std::string target_called(const std::string &from)
    {
        if (from == "127.0.0.3")
            return "45";
        if (from == "127.0.0.5")
            return "46";
        if (from == "127.0.0.7")
            return "47";
        return "";
    }
};

struct client_stats {
    long answered = 0;
    long with_call = 0;
    long failures = 0;
    std::vector<std::string> problems;
};

// One client: queries until told to stop, checking every reply; pauses while
// *pause is set (and says so in *idle).
void query_client(int port, std::string from, const reply_checker &check, std::atomic<bool> *stop,
                  std::atomic<bool> *pause, std::atomic<int> *idle, client_stats *st)
{
    std::minstd_rand pace(static_cast<unsigned>(port) ^ std::hash<std::string>()(from));
    std::string called = reply_checker::target_called(from);
    bool never = from == "127.0.0.9";
    long last_index = -1;
    bool had_call = false;
    auto problem = [&](const std::string &text) {
        ++st->failures;
        if (st->problems.size() < 5)
            st->problems.push_back(from + ": " + text);
    };
    while (!*stop) {
        if (*pause) {
            ++*idle;
            while (*pause && !*stop)
                sleep_ms(1);
            --*idle;
            continue;
        }
        query_result q = query(port, from, 15000);
        if (!q.connected || !q.closed) {
            problem(q.connected ? "not closed within 15 s" : "no connection within 15 s");
            continue;
        }
        ++st->answered;
        if (q.data.empty()) {
            if (had_call)
                problem("no reply after a reply with a call");
        } else {
            call_id id;
            if (!parse_reply(q.data, &id)) {
                problem("bad reply \"" + q.data + "\"");
            } else if (never) {
                problem("a reply for a target without calls: \"" + q.data + "\"");
            } else if (!called.empty() && id.called != called) {
                problem("a reply for another target: \"" + q.data + "\"");
            } else if (id.caller == "0") {
                if (!check.no_caller_numbers.count(id.called))
                    problem("a call never fed: \"" + q.data + "\"");
            } else {
                auto it = check.index.find(id.caller);
                if (it == check.index.end())
                    problem("a call never fed: \"" + q.data + "\"");
                else if (static_cast<long>(it->second) < last_index)
                    problem("an older call than before: \"" + q.data + "\"");
                else
                    last_index = static_cast<long>(it->second);
            }
            ++st->with_call;
            had_call = true;
        }
        sleep_ms(5 + static_cast<int>(pace() % 20));
    }
}

// ---- the tests ----

using soak = daemon_test;

TEST_F(soak, load_of_mixed_lines_with_concurrent_queries)
{
    // The first thousand lines take every path once, a command too, before
    // the descriptors and the memory are taken.
    load_generator gen(load_seed);
    gen.add(998);
    gen.add_fresh_call("50");
    call_id first_marker = gen.add_fresh_call();
    std::string first_items = gen.items;
    long first_lines = gen.lines;
    gen.items.clear();
    gen.add(std::max(0L, load_lines - first_lines - 1));
    call_id last_marker = gen.add_fresh_call();
    long total_lines = gen.lines;
    long rest_lines = gen.lines - first_lines;

    reply_checker check(gen.calls);
    long accepted = 0, repeats = 0, commands = 0;
    for (const expected_call &c : gen.calls) {
        accepted += !c.repeat;
        repeats += c.repeat;
        commands += !c.repeat && c.id.called == "50";
    }

    daemon_run d;
    std::string logs = load_fs_dir.empty() ? d.path("logs") : load_fs_dir + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string(load_config)));
    ASSERT_TRUE(d.wait_ready());

    std::atomic<bool> stop {false}, pause {false};
    std::atomic<int> idle {0};
    std::vector<client_stats> stats(static_cast<std::size_t>(load_clients));
    std::vector<std::thread> clients;
    for (int k = 0; k < load_clients; ++k)
        clients.emplace_back(query_client, d.port, "127.0.0." + std::to_string(k + 2), std::cref(check), &stop,
                             &pause, &idle, &stats[static_cast<std::size_t>(k)]);
    auto quiet = [&] {
        pause = true;
        wait_for([&] { return idle == load_clients; }, 20000);
        sleep_ms(50);
    };

    auto t0 = steady::now();
    feed(d, first_items, first_lines);
    EXPECT_TRUE(wait_for_call(d, first_marker)) << "the first thousand lines were not handled";
    quiet();
    int fds_first = fd_count(d.pid);
    long rss_first = rss_kb(d.pid);
    pause = false;

    auto t1 = steady::now();
    feed(d, gen.items, rest_lines, 20 * 60 * 1000);
    EXPECT_TRUE(wait_for_call(d, last_marker, "127.0.0.4", 120000)) << "the load was not handled";
    double load_seconds = seconds_since(t1);
    quiet();
    int fds_end = fd_count(d.pid);
    long rss_end = rss_kb(d.pid);
    stop = true;
    for (std::thread &t : clients)
        t.join();
    end_run(d);
    double all_seconds = seconds_since(t0);

    EXPECT_GT(fds_first, 0);
    EXPECT_EQ(fds_end, fds_first) << "descriptors after the first thousand lines and at the end";
    EXPECT_EQ(rss_end, rss_first) << "resident memory (kB) after the first thousand lines and at the end";

    long answered = 0, with_call = 0;
    for (const client_stats &s : stats) {
        answered += s.answered;
        with_call += s.with_call;
        EXPECT_EQ(s.failures, 0) << join(s.problems);
    }
    fig.queries_answered += answered;
    fig.queries_with_call += with_call;

    // Each file holds its share of the calls, in order, each once.
    std::map<std::string, std::vector<expected_call>> per_file;
    std::map<std::string, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < gen.calls.size(); ++i)
        for (const std::string &f : files_for(gen.calls[i].id.called)) {
            per_file[f].push_back(gen.calls[i]);
            positions[f].push_back(i);
        }
    std::vector<int> found_in(gen.calls.size(), 0);
    for (const std::string &f : load_files) {
        std::vector<std::string> bad;
        std::vector<log_entry> got = read_log(logs + "/" + f, &bad);
        EXPECT_TRUE(file_exists(logs + "/" + f)) << f;
        EXPECT_TRUE(bad.empty()) << f << ":\n" << join(bad);
        match_result m = match_calls(per_file[f], got);
        EXPECT_EQ(m.lost, 0) << f << ":\n" << join(m.problems);
        EXPECT_EQ(m.extra, 0) << f << ":\n" << join(m.problems);
        fig.calls_doubled += m.extra;
        for (std::size_t k = 0; k < m.found.size(); ++k)
            if (m.found[k])
                ++found_in[positions[f][k]];
        for (std::size_t k = 1; k < got.size(); ++k)
            if (parse_when(got[k].when) < parse_when(got[k - 1].when)) {
                ADD_FAILURE() << f << ": time goes back at line " << k + 1;
                break;
            }
    }
    EXPECT_TRUE(read_file(logs + "/ringwatch-127.0.0.9.log").empty());
    // A call is logged when it is in each of its files; a repeat that was
    // read too late to be one counts as a call.
    long logged = 0, lost = 0, late_repeats = 0;
    for (std::size_t i = 0; i < gen.calls.size(); ++i) {
        int files = static_cast<int>(files_for(gen.calls[i].id.called).size());
        if (gen.calls[i].repeat && found_in[i] == 0)
            continue;
        late_repeats += gen.calls[i].repeat;
        if (found_in[i] == files)
            ++logged;
        else
            ++lost;
    }
    if (late_repeats > 0)
        note("load: " + std::to_string(late_repeats) + " repeat(s) read more than 3 s after their call");

    // The commands of the calls to 50, in order.
    std::size_t want_commands = 0;
    {
        std::vector<std::string> want, got;
        for (std::size_t i = 0; i < gen.calls.size(); ++i)
            if (gen.calls[i].id.called == "50" && (!gen.calls[i].repeat || found_in[i] > 0))
                want.push_back(gen.calls[i].id.caller + " 50");
        std::istringstream s(read_file(d.path("commands.out")));
        for (std::string l; std::getline(s, l);)
            got.push_back(l);
        EXPECT_EQ(got, want) << "commands.out";
        want_commands = want.size();
    }

    // Standard output: one report per call line, and one command report per
    // call to 50.
    long out_accepted, out_repeats, out_commands;
    expect_only_call_reports(d.out(), &out_accepted, &out_repeats, &out_commands);
    EXPECT_EQ(out_accepted, accepted + late_repeats);
    EXPECT_EQ(out_repeats, repeats - late_repeats);
    EXPECT_EQ(out_commands, static_cast<long>(want_commands));

    fig.calls_accepted += accepted + late_repeats;
    fig.calls_logged += logged;
    fig.calls_lost += lost;
    fig.repeats += repeats - late_repeats;

    char text[400];
    std::snprintf(text, sizeof text,
                  "load: %ld lines (%ld call lines, %ld accepted, %ld repeats, %ld commands) in %.1f s "
                  "(%.0f lines/s after the first thousand), %ld queries answered (%ld with a call); "
                  "descriptors %d -> %d, VmRSS %ld kB -> %ld kB",
                  total_lines, static_cast<long>(gen.calls.size()), accepted, repeats, commands, all_seconds,
                  static_cast<double>(rest_lines) / load_seconds, answered, with_call, fds_first, fds_end, rss_first,
                  rss_end);
    note(text);
}

// Clients that reset, never read, send without reading, and a flood beyond the
// listener's backlog while a command holds up the loop; calls go on arriving.
TEST_F(soak, misbehaving_clients_and_a_flooded_listener)
{
    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\nexec 51 * sleep 2\nexec 52 * true\n")));
    ASSERT_TRUE(d.wait_ready());

    // Every path once (a command too) before the descriptors and memory are taken.
    std::vector<call_id> fed;
    feed(d, fresh_calls({"45", "52", "48"}, &fed), 3);
    ASSERT_TRUE(wait_for_call(d, fed.back()));
    ASSERT_TRUE(wait_for_call(d, fed.front(), "127.0.0.3"));
    int fds_start = fd_count(d.pid);
    long rss_start = rss_kb(d.pid);

    // Calls keep coming while the clients misbehave.
    std::string items;
    long lines = 0;
    for (int k = 0; k < 300; ++k) {
        items += fresh_calls({k % 3 ? "48" : "45"}, &fed);
        items += "sleep 3\n";
        ++lines;
    }
    std::thread feeder([&] { feed(d, items, lines); });

    std::atomic<long> resets {0}, silent {0}, talkers {0};
    std::vector<int> held;   // never read, closed at the end
    std::mutex held_lock;
    std::vector<std::thread> bad_clients;
    for (int k = 0; k < 4; ++k)
        bad_clients.emplace_back([&, k] {
            std::string from = "127.0.0." + std::to_string(2 + k * 2);
            for (int n = 0; n < 100; ++n) {
                int fd = connect_from(d.port, from, 5000);
                if (fd < 0)
                    continue;
                if (n % 4 == 3) {
                    // Connects and never reads.
                    std::lock_guard<std::mutex> g(held_lock);
                    held.push_back(fd);
                    ++silent;
                    continue;
                }
                if (n % 4 == 2) {
                    // Sends what the monitor never reads, then goes.
                    std::string junk(65536, 'j');
                    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++talkers;
                } else {
                    ++resets;
                }
                if (n % 2)
                    sleep_ms(1);
                linger lg {1, 0};   // close with a reset
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                close(fd);
            }
        });
    for (std::thread &t : bad_clients)
        t.join();
    feeder.join();
    count_fault("client reset (SO_LINGER 0)", resets);
    count_fault("client never reads", silent);
    count_fault("client sends 64 KiB and resets", talkers);
    ASSERT_TRUE(wait_for_call(d, fed.back()));

    // A command holds up the loop; meanwhile many clients connect at once,
    // more than the backlog of 5 holds, and calls queue up in the FIFO.
    std::vector<call_id> stall;
    feed(d, fresh_calls({"51"}, &stall), 1);
    fed.push_back(stall[0]);
    EXPECT_TRUE(wait_for([&] { return has_child(d.pid); }, 5000)) << "the command did not start";
    long overflows = tcp_ext("ListenOverflows"), cookies = tcp_ext("SyncookiesSent");
    constexpr int flood = 60;
    std::vector<int> socks;
    for (int k = 0; k < flood; ++k) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + k % 8);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<uint16_t>(d.port));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
            (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0 || errno == EINPROGRESS))
            socks.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    count_fault("flood connection beyond the backlog", static_cast<long>(socks.size()));
    std::vector<call_id> behind;
    feed(d, fresh_calls({"45", "48", "45"}, &behind), 3);
    fed.insert(fed.end(), behind.begin(), behind.end());

    // The flood clients wait up to 5 s for the monitor to close their
    // connections (past the second retry of a dropped handshake). Those still
    // waiting were left by the kernel with the backlog full: a SYN cookie makes
    // the client believe it is connected while the server knows nothing of it.
    long flood_answered = 0, flood_refused = 0, flood_waiting = 0;
    auto flood_start = steady::now();
    std::vector<bool> done(socks.size(), false);
    std::size_t left = socks.size();
    while (left > 0 && seconds_since(flood_start) < 5) {
        std::vector<pollfd> p;
        std::vector<std::size_t> which;
        for (std::size_t k = 0; k < socks.size(); ++k)
            if (!done[k]) {
                p.push_back({socks[k], POLLIN, 0});
                which.push_back(k);
            }
        if (poll(p.data(), p.size(), 100) <= 0)
            continue;
        for (std::size_t n = 0; n < p.size(); ++n) {
            if (!p[n].revents)
                continue;
            char buf[256];
            ssize_t r = read(p[n].fd, buf, sizeof buf);
            if (r > 0)
                continue;   // the reply; the end follows
            if (r < 0 && errno == EAGAIN)
                continue;
            done[which[n]] = true;
            --left;
            if (r == 0)
                ++flood_answered;
            else
                ++flood_refused;
        }
    }
    flood_waiting = static_cast<long>(left);
    overflows = tcp_ext("ListenOverflows") - overflows;
    cookies = tcp_ext("SyncookiesSent") - cookies;
    for (int fd : socks)
        close(fd);
    fig.queries_answered += flood_answered;
    EXPECT_GT(flood_answered, 0);

    // The monitor goes on as before.
    ASSERT_TRUE(d.running());
    std::vector<call_id> after;
    feed(d, fresh_calls({"45", "48"}, &after), 2);
    fed.insert(fed.end(), after.begin(), after.end());
    EXPECT_TRUE(wait_for_call(d, after.back(), "127.0.0.2"));
    EXPECT_TRUE(wait_for_call(d, after.front(), "127.0.0.3"));
    for (int fd : held)
        close(fd);
    sleep_ms(50);
    EXPECT_EQ(fd_count(d.pid), fds_start);
    long rss_now = rss_kb(d.pid);
    EXPECT_EQ(rss_now, rss_start) << "resident memory (kB) before and after the faults";
    end_run(d);

    std::vector<call_id> to45, general;
    for (const call_id &c : fed)
        (c.called == "45" ? to45 : general).push_back(c);
    auto a = expect_log(logs + "/ringwatch-127.0.0.3.log", to45);
    auto b = expect_log(logs + "/ringwatch.log", general);
    fig.calls_logged += static_cast<long>(a.size() + b.size());
    long r1, r2, r3;
    expect_only_call_reports(d.out(), &r1, &r2, &r3);
    EXPECT_EQ(r1, static_cast<long>(fed.size()));
    EXPECT_EQ(r3, 2);

    // The command held up the loop: the calls behind it came 2 s later or more.
    for (const log_entry &e : b) {
        if (!(e.id == stall[0]))
            continue;
        for (const log_entry &f : b)
            if (f.id == behind[1]) {
                EXPECT_GE(parse_when(f.when) - parse_when(e.when), 2);
            }
    }

    char text[400];
    std::snprintf(text, sizeof text,
                  "clients: %ld resets, %ld never reading, %ld sending without being read; flood of %zu "
                  "connections during a 2 s command: %ld answered, %ld reset, %ld still waiting after 5 s "
                  "(listen overflows %ld, SYN cookies sent %ld, counted host-wide); VmRSS %ld kB -> %ld kB",
                  resets.load(), silent.load(), talkers.load(), socks.size(), flood_answered, flood_refused,
                  flood_waiting, overflows, cookies, rss_start, rss_now);
    note(text);
}

// The log directory removed, replaced by a file, and made read-only (a bind
// mount in the monitor's namespace), each time restored: calls made during a
// fault are not written, their targets' records still are, nothing is reported
// and the monitor goes on; after each restore the calls are logged again.
TEST_F(soak, log_directory_removed_replaced_and_read_only)
{
    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\n")));
    ASSERT_TRUE(d.wait_ready());

    std::vector<call_id> to45, general;   // what the files should hold
    auto calls_logged = [&](const std::string &what) {
        std::vector<call_id> fed;
        feed(d, fresh_calls({"45", "48", "45", "48"}, &fed), 4);
        EXPECT_TRUE(wait_for_call(d, fed.back())) << what;
        for (const call_id &c : fed)
            (c.called == "45" ? to45 : general).push_back(c);
        fig.calls_logged += 4;
    };
    auto calls_not_logged = [&](const std::string &what) {
        std::vector<call_id> fed;
        feed(d, fresh_calls({"45", "48", "45", "48"}, &fed), 4);
        EXPECT_TRUE(wait_for_call(d, fed.back())) << what;
        // The target's record holds the last call to 45 all the same.
        EXPECT_TRUE(wait_for_call(d, fed[2], "127.0.0.3")) << what;
        fig.calls_in_faults += 4;
        EXPECT_TRUE(d.running()) << what;
        EXPECT_EQ(d.err(), "") << what;
    };
    auto check_files = [&](const std::string &what) {
        SCOPED_TRACE(what);
        expect_log(logs + "/ringwatch-127.0.0.3.log", to45);
        expect_log(logs + "/ringwatch.log", general);
    };

    calls_logged("before the faults");
    check_files("before the faults");

    // Removed, then made again (empty).
    std::filesystem::remove_all(logs);
    count_fault("log directory removed");
    calls_not_logged("directory removed");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    to45.clear();
    general.clear();
    calls_logged("directory made again");
    check_files("directory made again");

    // Replaced by a file, then put back.
    ASSERT_EQ(rename(logs.c_str(), (logs + ".saved").c_str()), 0);
    ASSERT_TRUE(write_file(logs, "not a directory\n"));
    count_fault("log directory replaced by a file");
    calls_not_logged("directory replaced by a file");
    EXPECT_EQ(read_file(logs), "not a directory\n");
    ASSERT_EQ(unlink(logs.c_str()), 0);
    ASSERT_EQ(rename((logs + ".saved").c_str(), logs.c_str()), 0);
    calls_logged("directory put back");
    check_files("directory put back");

    // Read-only where the monitor sees it (root writes through chmod 000).
    std::string path = logs;
    ASSERT_TRUE(in_mount_namespace(d.pid, [&] {
        return mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }));
    count_fault("log directory read-only");
    calls_not_logged("directory read-only");
    ASSERT_TRUE(in_mount_namespace(d.pid, [&] { return umount2(path.c_str(), 0) == 0; }));
    calls_logged("directory writable again");
    check_files("directory writable again");

    end_run(d);
    long r1, r2, r3;
    expect_only_call_reports(d.out(), &r1, &r2, &r3);
    EXPECT_EQ(r1, 7 * 4);
}

// A full file system under the log directory (a 64 KiB tmpfs): the monitor
// stays alive, reports nothing and leaves no torn line, not even where a line
// would half fit; once a filler file is gone, it logs again.
TEST_F(soak, full_file_system)
{
    if (full_fs_dir.empty())
        GTEST_SKIP() << "no tmpfs for the log directory: " << full_fs_why;
    std::string logs = full_fs_dir;
    std::string general_path = logs + "/ringwatch.log";

    // The general file from earlier runs, 4 bytes short of a page: a call's
    // line fits only in part.
    std::string old;
    std::vector<call_id> general;
    for (int k = 0; k < 124; ++k) {
        std::string caller = "0" + std::to_string(90000000 + k);
        old += "2026/01/01 00:00:00 " + caller + " 48\n";
        general.push_back({caller, "48"});
    }
    ASSERT_EQ(old.size(), 4092u);
    ASSERT_TRUE(write_file(general_path, old));

    daemon_run d;
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\nlog 46 127.0.0.5\n")));
    ASSERT_TRUE(d.wait_ready());

    std::vector<call_id> to45, to46;
    std::vector<call_id> fed;
    feed(d, fresh_calls({"46", "46"}, &fed), 2);
    ASSERT_TRUE(wait_for_call(d, fed.back()));
    to46 = fed;
    fig.calls_logged += 2;

    // Fill it up.
    std::string filler = logs + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    count_fault("log file system full");

    // Calls to 45 (an empty file: nothing fits) and to 48 (a line that would
    // half fit): the writes fail, the monitor goes on.
    fed.clear();
    feed(d, fresh_calls({"45", "48", "45", "48", "48"}, &fed), 5);
    EXPECT_TRUE(wait_for_call(d, fed.back()));
    EXPECT_TRUE(wait_for_call(d, fed[2], "127.0.0.3"));   // the record is kept all the same
    fig.calls_in_faults += 5;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
    EXPECT_EQ(read_file(general_path).size(), 4092u) << "a torn line was left in the general file";
    EXPECT_EQ(read_file(logs + "/ringwatch-127.0.0.3.log"), "");

    // Room again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    fed.clear();
    feed(d, fresh_calls({"45", "46", "48", "45", "48"}, &fed), 5);
    EXPECT_TRUE(wait_for_call(d, fed.back()));
    for (const call_id &c : fed)
        (c.called == "45" ? to45 : c.called == "46" ? to46 : general).push_back(c);
    fig.calls_logged += 5;
    end_run(d);

    expect_log(general_path, general);
    expect_log(logs + "/ringwatch-127.0.0.3.log", to45);
    expect_log(logs + "/ringwatch-127.0.0.5.log", to46);
    long r1, r2, r3;
    expect_only_call_reports(d.out(), &r1, &r2, &r3);
    EXPECT_EQ(r1, 12);
}

// A command that takes 2 s: the monitor waits for it, answers no client
// meanwhile, then handles the lines behind it in order; a copy of the call
// read after the command is still a repeat (3 s from its first report).
TEST_F(soak, command_that_hangs_for_a_while)
{
    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = d.fifo_args();
    args.push_back(logs);
    ASSERT_TRUE(d.start(args, std::string("log 45 127.0.0.3\nexec 51 * sleep 2\n")));
    ASSERT_TRUE(d.wait_ready());

    std::string a = fresh_caller(), b = fresh_caller(), c = fresh_caller(), e = fresh_caller();
    std::string items = a + " 51\n" + a + " 51\n" + b + " 45\n" + c + " 48\n" + e + " 51\n" + e + " 45\n";
    fig.calls_accepted += 5;
    fig.repeats += 1;
    count_fault("command that hangs 2 s", 2);
    auto t0 = steady::now();
    feed(d, items, 6);
    ASSERT_TRUE(wait_for([&] { return has_child(d.pid); }, 5000));
    query_result q = query(d.port, "127.0.0.2", 10000);   // waits behind the command
    double waited = seconds_since(t0);
    ++fig.queries_answered;
    EXPECT_TRUE(q.closed);
    EXPECT_GE(waited, 1.5) << "a client was answered while the command ran";
    EXPECT_TRUE(wait_for_call(d, {"0" + e, "45"}, "127.0.0.2", 15000));
    end_run(d);

    std::vector<std::string> bad;
    auto general = read_log(logs + "/ringwatch.log", &bad);
    auto to45 = read_log(logs + "/ringwatch-127.0.0.3.log", &bad);
    EXPECT_TRUE(bad.empty()) << join(bad);
    ASSERT_EQ(general.size(), 3u);
    ASSERT_EQ(to45.size(), 2u);
    EXPECT_EQ(general[0].id, (call_id {"0" + a, "51"}));
    EXPECT_EQ(to45[0].id, (call_id {"0" + b, "45"}));
    EXPECT_EQ(general[1].id, (call_id {"0" + c, "48"}));
    EXPECT_EQ(general[2].id, (call_id {"0" + e, "51"}));
    EXPECT_EQ(to45[1].id, (call_id {"0" + e, "45"}));
    EXPECT_GE(parse_when(to45[0].when) - parse_when(general[0].when), 2);
    EXPECT_GE(parse_when(to45[1].when) - parse_when(general[2].when), 2);
    fig.calls_logged += 5;

    // The repeat report carries the simulator's line with its own stamp.
    static const std::regex logger_stamp(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d localhost )");
    std::string out = std::regex_replace(mask_timestamps(d.out()), logger_stamp, "Mmm dd hh:mm:ss localhost ");
    std::string s = "ringwatch: incoming call: YYYY/MM/DD HH:MM:SS ";
    EXPECT_EQ(out, s + "0" + a + " -> 51\n" + "ringwatch: executing 'sleep 2'\n" + s +
                       "Mmm dd hh:mm:ss localhost kernel: isdn_net: call from " + a + ",1,0 -> 51\n\n" + s + "0" + b +
                       " -> 45\n" + s + "0" + c + " -> 48\n" + s + "0" + e + " -> 51\n" +
                       "ringwatch: executing 'sleep 2'\n" + s + "0" + e + " -> 45\n");
}

// The FIFO's writers go away, one in the middle of a line: "unexpected EOF"
// (standard error and LOG_ERR) and exit status 1, the half line unhandled.
// Started again as the unit's restart policy does, the monitor empties the
// target files, keeps the general one and logs again.
TEST_F(soak, fifo_writer_goes_away_and_a_restart)
{
    std::string unit = read_file(std::string(RINGWATCH_SOURCE_DIR) + "/packaging/ringwatch.service");
    EXPECT_TRUE(unit.find("\nRestart=always\n") != std::string::npos ||
                unit.find("\nRestart=on-failure\n") != std::string::npos)
        << "the systemd unit does not start the monitor again";

    daemon_run d;
    std::string logs = d.path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::vector<std::string> args = {"-log-to-syslog", "-syslog-fifo", d.fifo, "-port", std::to_string(d.port), logs};
    std::string config = "log 45 127.0.0.3\n";
    ASSERT_TRUE(d.start(args, config));
    ASSERT_TRUE(d.wait_ready());
    std::vector<call_id> fed;
    std::string half = fresh_caller();
    feed(d, fresh_calls({"45", "48"}, &fed) + "raw Dec 18 16:50:01 localhost kernel: isdn_net: call from " + half +
                ",1,0 -> 48",
         3);
    EXPECT_TRUE(wait_for([&] { return read_file(logs + "/ringwatch.log").find(fed[1].caller) != std::string::npos; },
                         10000));
    d.close_writer();
    count_fault("FIFO writer gone");
    EXPECT_EQ(d.wait_exit(10000), 1);
    EXPECT_EQ(d.err(), "ringwatch: unexpected EOF\n");
    bool eof_logged = false;
    for (const std::string &line : d.syslog_lines()) {
        auto m = parse_syslog(line);
        if (m && m->priority == 11 && m->tag == "ringwatch[" + std::to_string(d.pid) + "]" &&
            m->text == "unexpected EOF")
            eof_logged = true;
        EXPECT_TRUE(!m || m->text.find(half) == std::string::npos) << "the half line was handled";
    }
    EXPECT_TRUE(eof_logged) << "no \"unexpected EOF\" at LOG_ERR";
    expect_log(logs + "/ringwatch-127.0.0.3.log", {fed[0]});
    expect_log(logs + "/ringwatch.log", {fed[1]});

    // Started again.
    ASSERT_TRUE(d.start(args, config));
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(read_file(logs + "/ringwatch-127.0.0.3.log"), "");
    std::vector<call_id> again;
    feed(d, fresh_calls({"45", "48"}, &again), 2);
    EXPECT_TRUE(wait_for_call(d, again.back()));
    end_run(d);
    expect_log(logs + "/ringwatch-127.0.0.3.log", {again[0]});
    expect_log(logs + "/ringwatch.log", {fed[1], again[1]});
    fig.calls_logged += 4;
}

// This process's own mount namespace, with a 64 KiB tmpfs for the full file
// system and a large one for the load's log files (so that the sync behind
// every log line costs what the monitor does, not what the disk under other
// jobs does). Both go with the process. Must run before any thread starts.
void make_file_systems()
{
    char tmpl[] = "/tmp/ringwatch-soak.XXXXXX";
    if (!mkdtemp(tmpl)) {
        full_fs_why = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    soak_dir = tmpl;
    std::string full = soak_dir + "/full", load = soak_dir + "/load";
    if (mkdir(full.c_str(), 0755) < 0 || mkdir(load.c_str(), 0755) < 0 || unshare(CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        full_fs_why = std::string("private mount namespace: ") + std::strerror(errno);
        return;
    }
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0)
        full_fs_dir = full;
    else
        full_fs_why = std::string("mount tmpfs: ") + std::strerror(errno);
    if (!log_on_disk && mount("tmpfs", load.c_str(), "tmpfs", 0, "size=1g,mode=0755") == 0)
        load_fs_dir = load;
}

void remove_file_systems()
{
    if (soak_dir.empty())
        return;
    for (const std::string &dir : {full_fs_dir, load_fs_dir})
        if (!dir.empty())
            umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(soak_dir, ec);
}

void print_figures()
{
    std::printf("\nringwatch soak figures (%s run, seed %u)\n", long_mode ? "long" : "short", load_seed);
    std::printf("  lines fed                          %ld\n", fig.lines_fed.load());
    std::printf("  calls accepted                     %ld\n", fig.calls_accepted.load());
    std::printf("  calls logged                       %ld\n", fig.calls_logged.load());
    std::printf("  calls kept from the files by faults %ld\n", fig.calls_in_faults.load());
    std::printf("  repeats (not logged)               %ld\n", fig.repeats.load());
    std::printf("  queries answered                   %ld (%ld with a call)\n", fig.queries_answered.load(),
                fig.queries_with_call.load());
    std::printf("  faults injected                    %ld\n", fig.faults.load());
    for (const auto &[kind, n] : fig.fault_kinds)
        std::printf("    %-40s %ld\n", kind.c_str(), n);
    std::printf("  calls lost outside the faults      %ld\n", fig.calls_lost.load());
    std::printf("  calls doubled                      %ld\n", fig.calls_doubled.load());
    for (const std::string &n : fig.notes)
        std::printf("  %s\n", n.c_str());
}

}   // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") {
            long_mode = false;
            load_lines = 50000;
        } else if (a == "--long") {
            long_mode = true;
            load_lines = 1000000;
        } else if (a == "--log-on-disk") {
            log_on_disk = true;
        } else if ((a == "--lines" || a == "--seed" || a == "--clients") && i + 1 < argc) {
            unsigned long v = std::strtoul(argv[++i], nullptr, 10);
            if (a == "--clients")
                load_clients = static_cast<int>(std::min(8UL, v));
            else if (a == "--lines")
                load_lines = std::max(2000L, static_cast<long>(v));
            else
                load_seed = static_cast<unsigned>(v);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    make_file_systems();
    ::testing::InitGoogleTest(&n, rest.data());
    int rc = RUN_ALL_TESTS();
    remove_file_systems();
    print_figures();
    bool clean = fig.calls_lost == 0 && fig.calls_doubled == 0;
    return rc == 0 && clean ? 0 : 1;
}
