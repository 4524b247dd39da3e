// ringwatch-sim - plays the kernel's ISDN layer and the system logger: writes
// the call lines that the monitor reads, onto standard output or into a FIFO.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Call arguments and standard input lines both become items, which format_line turns into text and
// write_all sends to one descriptor. Calls on the command line go through run_batch when no pace
// is set. With a pace, or when the items come from standard input, each line is written on its own
// by write_paced. main sets the shared format, host, pace and output settings before the first
// line is written.
const char usage_text[] =
    "usage: ringwatch-sim [-syslog] [-host NAME] [-o PATH] [-pace MS] [-count N] [CALL ...]\n"
    "  CALL is CALLER:CALLED[:SI] (SI defaults to 1, CALLER may be empty)\n"
    "  or raw:TEXT (TEXT written as one line); without CALL, items come from\n"
    "  standard input: CALLER CALLED [SI] (CALLER - for none), raw TEXT, sleep MS\n";

constexpr std::size_t BATCH_SIZE = 64 * 1024;   // bytes per write when not paced
constexpr long long MAX_MS = 86400000;          // one day
constexpr long long MAX_COUNT = 1000000000000;

const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// With raw set only text is used; otherwise text stays empty and the other three fields fill the
// call line.
struct item {
    bool raw;
    std::string text;   // a raw line, with its line end
    std::string caller;
    std::string called;
    std::string si;
};

bool syslog_format = false;
std::string host = "localhost";
long long pace_ms = 0;
int out_fd = 1;
std::string out_name = "standard output";

[[noreturn]] void usage(const std::string &msg)
{
    std::fprintf(stderr, "ringwatch-sim: %s\n%s", msg.c_str(), usage_text);
    std::exit(2);
}

// Items from earlier input lines have already been written by the time this exits.
[[noreturn]] void input_error(long lineno, const std::string &msg)
{
    std::fprintf(stderr, "ringwatch-sim: standard input, line %ld: %s\n", lineno, msg.c_str());
    std::exit(2);
}

// errno is copied first because fprintf may change it. Failed system calls exit with 1, bad usage
// or input with 2.
[[noreturn]] void fail(const std::string &what)
{
    int e = errno;
    std::fprintf(stderr, "ringwatch-sim: %s: %s\n", what.c_str(), std::strerror(e));
    std::exit(1);
}

// A plain decimal number from 0 to max, nothing else.
bool parse_number(const std::string &s, long long max, long long *out)
{
    // Eighteen digits at most reach 999999999999999999, which fits a long long, so the loop below
    // cannot overflow. Leading zeros count towards the eighteen.
    if (s.empty() || s.size() > 18)
        return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // On every refusal *out keeps its old value.
    if (v > max)
        return false;
    *out = v;
    return true;
}

std::string format_line(const item &it, std::time_t now)
{
    // Raw text gets neither the "<6>" nor the syslog prefix, even with -syslog.
    if (it.raw)
        return it.text;
    // The argument 123:456 gives "<6>isdn_net: call from 123,1,0 -> 456" in the kernel format.
    std::string body = "isdn_net: call from " + it.caller + "," + it.si + ",0 -> " + it.called + "\n";
    if (!syslog_format)
        return "<6>" + body;
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[64];
    // The day is padded with a blank, not a zero: "Jan  5 09:03:07 ". The month comes from the
    // table, so the locale has no influence on it.
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", month_names[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return stamp + host + " kernel: " + body;
}

void write_all(const char *p, std::size_t n)
{
    while (n > 0) {
        // write may take only part of the bytes, so the loop goes on from where it stopped.
        ssize_t w = write(out_fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail("write to " + out_name);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_all(const std::string &s)
{
    write_all(s.data(), s.size());
}

void pause_ms(long long ms)
{
    // 1500 ms becomes 1 second and 500000000 nanoseconds; the nanosecond part must stay below one
    // second.
    timespec left{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in left, so the next
    // round sleeps only the rest.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// One line written as soon as it is formed, then the pace.
void write_paced(const item &it)
{
    // The time is read for each line, so syslog stamps move on with the pace.
    write_all(format_line(it, std::time(nullptr)));
    if (pace_ms > 0)
        pause_ms(pace_ms);
}

// An empty caller is accepted, an empty called number or SI is not; *out is set only on success.
bool make_call(const std::string &caller, const std::string &called, const std::string &si,
               item *out)
{
    if (called.empty() || si.empty())
        return false;
    *out = item{false, "", caller, called, si};
    return true;
}

item parse_call_arg(const std::string &arg)
{
    // Tested before the split at colons, so raw text may itself contain colons.
    if (arg.compare(0, 4, "raw:") == 0)
        return item{true, arg.substr(4) + "\n", "", "", ""};
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = arg.find(':', start);
        // For the last part colon is npos; the length is then huge and substr stops at the end of
        // the string.
        parts.push_back(arg.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    item it;
    // "1:2:" splits into three parts with an empty SI and is refused. usage does not return, so it
    // is filled in whenever the function returns.
    if ((parts.size() != 2 && parts.size() != 3) ||
        !make_call(parts[0], parts[1], parts.size() == 3 ? parts[2] : "1", &it))
        usage("bad call argument: " + arg);
    return it;
}

// A run of blanks and tabs separates like a single one, so no word is ever empty. That is why
// standard input needs "-" for a missing caller.
std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t b = s.find_first_not_of(" \t", i);
        if (b == std::string::npos)
            break;
        std::size_t e = s.find_first_of(" \t", b);
        if (e == std::string::npos)
            e = s.size();
        words.push_back(s.substr(b, e - b));
        i = e;
    }
    return words;
}

// Items from standard input, each written as soon as its line has arrived.
void run_stdin()
{
    char *buf = nullptr;
    std::size_t cap = 0;
    long lineno = 0;
    ssize_t n;
    // getline gives -1 both at the end of input and on an error; the ferror test after the loop
    // tells them apart.
    while ((n = getline(&buf, &cap, stdin)) > 0) {
        ++lineno;
        std::string line(buf, static_cast<std::size_t>(n));
        // Handled before the line end is removed: the raw text keeps its own, and a last line
        // without one is written without one.
        if (line.compare(0, 4, "raw ") == 0) {
            write_paced(item{true, line.substr(4), "", "", ""});
            continue;
        }
        if (line.back() == '\n')
            line.pop_back();
        std::vector<std::string> w = split_words(line);
        if (w.empty())
            continue;
        if (w[0] == "sleep") {
            long long ms;
            if (w.size() != 2 || !parse_number(w[1], MAX_MS, &ms))
                input_error(lineno, "expected sleep MS");
            // Only this pause applies here; the pace follows written lines.
            pause_ms(ms);
            continue;
        }
        item it;
        if ((w.size() != 2 && w.size() != 3) ||
            !make_call(w[0] == "-" ? "" : w[0], w[1], w.size() == 3 ? w[2] : "1", &it))
            input_error(lineno, "expected CALLER CALLED [SI], raw TEXT or sleep MS");
        write_paced(it);
    }
    if (std::ferror(stdin))
        fail("read standard input");
    std::free(buf);
}

// The CALL list count times over, in buffers of whole lines.
void run_batch(const std::vector<item> &items, long long count)
{
    // Lines are formed once and reused for each repetition, so they all carry the same time stamp.
    std::vector<std::string> lines;
    std::time_t now = std::time(nullptr);
    for (const item &it : items)
        lines.push_back(format_line(it, now));
    std::string buf;
    buf.reserve(BATCH_SIZE);
    for (long long c = 0; c < count; ++c) {
        for (const std::string &line : lines) {
            // The buffer is emptied before a line that would not fit: with 65500 bytes held, a
            // 50-byte line would pass 65536, so the 65500 go out first.
            if (buf.size() + line.size() > BATCH_SIZE && !buf.empty()) {
                write_all(buf);
                buf.clear();
            }
            // A line larger than the whole buffer goes out directly. The test above has just
            // emptied the buffer, so the order of lines is kept.
            if (line.size() > BATCH_SIZE)
                write_all(line);
            else
                buf += line;
        }
    }
    if (!buf.empty())
        write_all(buf);
}

}   // namespace

int main(int argc, char **argv)
{
    // With the signal ignored, writing to a FIFO whose reader has gone fails with EPIPE and ends
    // in fail with a message, instead of killing the process silently.
    std::signal(SIGPIPE, SIG_IGN);

    const char *path = nullptr;
    long long count = 1;
    bool count_given = false;
    int i = 1;
    // Options end at the first argument without a leading "-", so a CALL that begins with "-" has
    // to come after "--".
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt == "--help" || opt == "--version") {
            if (opt == "--help")
                std::fputs(usage_text, stdout);
            else
                std::printf("ringwatch-sim %s\n", RINGWATCH_VERSION);
            // Output may still sit in the buffer, so a write error can first show at this flush.
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                fail("write to standard output");
            return 0;
        }
        if (opt == "-syslog") {
            syslog_format = true;
            continue;
        }
        if (opt != "-host" && opt != "-o" && opt != "-pace" && opt != "-count")
            usage("unknown option " + opt);
        if (i + 1 >= argc)
            usage(opt + " needs a value");
        std::string val = argv[++i];
        // path takes argv[i] rather than a pointer into val, which is gone after this round of the
        // loop.
        if (opt == "-host")
            host = val;
        else if (opt == "-o")
            path = argv[i];
        else if (opt == "-pace" && !parse_number(val, MAX_MS, &pace_ms))
            usage("bad -pace value: " + val);
        else if (opt == "-count") {
            if (!parse_number(val, MAX_COUNT, &count))
                usage("bad -count value: " + val);
            count_given = true;
        }
    }

    // Arguments are parsed before the output is opened, so a bad one is reported without waiting
    // for a reader or truncating a file.
    std::vector<item> items;
    for (; i < argc; ++i)
        items.push_back(parse_call_arg(argv[i]));
    if (count_given && items.empty())
        usage("-count needs CALL arguments");

    // Opening a FIFO for writing waits here for its reader.
    if (path) {
        out_name = path;
        // Without O_CREAT the path must already exist. A signal during the wait for a reader only
        // restarts the open.
        do
            out_fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        while (out_fd < 0 && errno == EINTR);
        if (out_fd < 0)
            fail(std::string("cannot open ") + path);
    }

    if (items.empty()) {
        run_stdin();
    } else if (pace_ms == 0) {
        run_batch(items, count);
    } else {
        for (long long c = 0; c < count; ++c)
            for (const item &it : items)
                write_paced(it);
    }

    // The reader sees the end of its input once its last writer is gone.
    if (path && close(out_fd) < 0)
        fail("close " + out_name);
    return 0;
}
