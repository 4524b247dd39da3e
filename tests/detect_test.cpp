// detect_test.cpp - call line parsing, line reading and the date-time text,
// run in-process against the daemon's own code.

#include "ringwatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

// Both prefixes end in the blank that parse_call_line() requires, so a case adds just what follows
// it. LOGGER has a two-blank date, as syslog pads a one-digit day; a two-digit day has one blank,
// and the table covers both.
const std::string KERNEL = "<6>isdn_net: call from ";
const std::string LOGGER = "Dec  8 12:34:56 host kernel: isdn_net: call from ";

struct call_line_case {
    const char *name;
    std::string line;
    bool logger;
    bool accepted;
    std::string caller;   // when accepted
    std::string called;
};

// googletest prints a parameter through this operator, so a failure shows the case's name and line
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const call_line_case &c)
{
    return os << c.name << ": \"" << c.line << "\"";
}

call_line_case ok(const char *name, std::string line, std::string caller, std::string called,
                  bool logger = false)
{
    return {name, std::move(line), logger, true, std::move(caller), std::move(called)};
}

// The expected numbers stay empty because the test does not compare them for a refused line.
call_line_case no(const char *name, std::string line, bool logger = false)
{
    return {name, std::move(line), logger, false, "", ""};
}

std::vector<call_line_case> call_line_cases()
{
    // Thirty digits sit just below the limit of 31. The caller gets a "0" in front, so 30 digits
    // are its longest accepted number, while a called number may have one digit more.
    const std::string digits30 = "123456789012345678901234567890";
    // For the first word, "301,1," is 6 characters: with 56 zeros it has 62, and the added "0" and
    // the terminating NUL make 64, which just fits. One more zero is refused. The service cases
    // fix a decimal reading that stops at the first other character: "+1", "01" and "1x" count as
    // 1, but "0x1" does not.
    return {
        ok("telephone_call", KERNEL + "301,1,0 -> 45\n", "0301", "45"),
        ok("without_line_end", KERNEL + "301,1,0 -> 45", "0301", "45"),
        ok("no_caller_number", KERNEL + ",1,0 -> 45\n", "0", "45"),
        no("service_7", KERNEL + "301,7,0 -> 45\n"),
        no("service_11", KERNEL + "301,11,0 -> 45\n"),
        no("service_empty", KERNEL + "301,,0 -> 45\n"),
        no("service_minus_1", KERNEL + "301,-1,0 -> 45\n"),
        no("service_hex_1", KERNEL + "301,0x1,0 -> 45\n"),
        no("service_huge", KERNEL + "301,99999999999999999999,0 -> 45\n"),
        ok("service_plus_1", KERNEL + "301,+1,0 -> 45\n", "0301", "45"),
        ok("service_01", KERNEL + "301,01,0 -> 45\n", "0301", "45"),
        ok("service_1x", KERNEL + "301,1x,0 -> 45\n", "0301", "45"),
        // A blank ends the first word, so "->" is not where the scan wants it.
        no("service_blank_1", KERNEL + "301, 1,0 -> 45\n"),
        no("one_comma", KERNEL + "301,1 -> 45\n"),
        no("no_comma", KERNEL + "301 -> 45\n"),
        ok("three_commas", KERNEL + "301,1,0,7 -> 45\n", "0301", "45"),
        ok("empty_third_number", KERNEL + "301,1, -> 45\n", "0301", "45"),
        no("no_arrow", KERNEL + "301,1,0 45\n"),
        no("other_arrow", KERNEL + "301,1,0 => 45\n"),
        no("arrow_glued_to_caller", KERNEL + "301,1,0->45\n"),
        no("no_called_number", KERNEL + "301,1,0 -> \n"),
        ok("arrow_without_blank_after", KERNEL + "301,1,0 ->45\n", "0301", "45"),
        ok("more_white_space", KERNEL + " 301,1,0 \t ->  \t45  \n", "0301", "45"),
        ok("text_behind_called", KERNEL + "301,1,0 -> 45 more\n", "0301", "45"),
        no("other_level", "<4>isdn_net: call from 301,1,0 -> 45\n"),
        no("prefix_without_blank", "<6>isdn_net: call from301,1,0 -> 45\n"),
        no("prefix_not_at_start", " " + KERNEL + "301,1,0 -> 45\n"),
        no("logger_line_in_kernel_mode", LOGGER + "301,1,0 -> 45\n"),

        ok("logger_doubled_blank", LOGGER + "301,1,0 -> 45\n", "0301", "45", true),
        ok("logger_single_blanks", "Dec 18 12:34:56 host kernel: isdn_net: call from 301,1,0 -> 45\n",
           "0301", "45", true),
        ok("logger_no_caller", LOGGER + ",1,0 -> 45\n", "0", "45", true),
        no("logger_service_7", LOGGER + "301,7,0 -> 45\n", true),
        no("logger_three_blanks", "Dec 8 12:34:56 kernel:", true),
        no("logger_no_host_field", "Dec 8 12:34:56 kernel: isdn_net: call from 301,1,0 -> 45\n", true),
        no("logger_five_fields", "Dec 8 12:34:56 host x kernel: isdn_net: call from 301,1,0 -> 45\n", true),
        no("kernel_line_in_logger_mode", KERNEL + "301,1,0 -> 45\n", true),

        // Numbers are kept whole or the line is no call: 31 characters at most,
        // the caller number counted with its "0".
        ok("caller_of_31", KERNEL + digits30 + ",1,0 -> 45\n", "0" + digits30, "45"),
        no("caller_of_32", KERNEL + digits30 + "1,1,0 -> 45\n"),
        ok("called_of_31", KERNEL + "301,1,0 -> " + digits30 + "1\n", "0301", digits30 + "1"),
        no("called_of_32", KERNEL + "301,1,0 -> " + digits30 + "12\n"),
        no("called_of_70", KERNEL + "301,1,0 -> " + std::string(70, '4') + "\n"),
        // The whole first word, "0" added, must fit its 64-byte buffer.
        ok("first_word_of_62", KERNEL + "301,1," + std::string(56, '0') + " -> 45\n", "0301", "45"),
        no("first_word_of_63", KERNEL + "301,1," + std::string(57, '0') + " -> 45\n"),
        no("first_word_of_200", KERNEL + "301,1," + std::string(194, '0') + " -> 45\n"),
    };
}

class CallLine : public testing::TestWithParam<call_line_case> {};

TEST_P(CallLine, Parse)
{
    const call_line_case &c = GetParam();
    // Both buffers start as empty strings so that the message for a wrongly accepted or refused
    // line can print them whatever the parser has written.
    char caller[FIELD_LEN] = "";
    char called[FIELD_LEN] = "";
    int rc = parse_call_line(c.line.c_str(), c.logger, caller, sizeof caller, called, sizeof called);
    if (!c.accepted) {
        EXPECT_EQ(rc, -1) << "caller \"" << caller << "\" called \"" << called << "\"";
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(caller, c.caller);
    EXPECT_EQ(called, c.called);
}

// The name field becomes part of the test's name, so a new case needs a unique one made of
// letters, digits and underscores; googletest refuses others.
INSTANTIATE_TEST_SUITE_P(DetectUnit, CallLine, testing::ValuesIn(call_line_cases()),
                         [](const testing::TestParamInfo<call_line_case> &p) { return std::string(p.param.name); });

// A pipe as the message source; the write end is closed on demand.
class ReadLineUnit : public testing::Test {
protected:
    // -1 marks an end that is not open. A test may close the writer early, and TearDown() can
    // still call close_writer() again without closing a descriptor twice.
    int fds[2] = {-1, -1};

    void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
    void TearDown() override
    {
        close_writer();
        close(fds[0]);
    }
    // The bytes are written before anything reads them, in the same thread, so a text must fit the
    // pipe's buffer or the write would block for good.
    void put(const std::string &bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
    // One read_line into a buffer of the daemon's size; the text and the result.
    std::pair<int, std::string> next()
    {
        char buf[LINE_LEN];
        // The filling makes a missing terminator visible: the text would run on into Zs instead of
        // ending by luck at a zero byte left on the stack.
        std::memset(buf, 'Z', sizeof buf);
        int rc = read_line(fds[0], buf, sizeof buf);
        return {rc, std::string(buf)};
    }
};

TEST_F(ReadLineUnit, LongLineComesInPiecesOf255)
{
    // The 300 bytes come back as 255 characters and then 44 with the line end. The first piece
    // also returns 0, so the missing "\n" is what tells a caller that the line goes on.
    put(std::string(299, 'a') + "\n" + "next\n");
    EXPECT_EQ(next(), std::make_pair(0, std::string(255, 'a')));
    EXPECT_EQ(next(), std::make_pair(0, std::string(44, 'a') + "\n"));
    EXPECT_EQ(next(), std::make_pair(0, std::string("next\n")));
    // An empty line gives "\n" and 0, which sets it apart from the end of input with its empty
    // text and -1.
    put("\n");
    EXPECT_EQ(next(), std::make_pair(0, std::string("\n")));
}

TEST_F(ReadLineUnit, BytesBehindTheLineEndStayInTheSource)
{
    put("abc\nrest");
    EXPECT_EQ(next(), std::make_pair(0, std::string("abc\n")));
    char rest[16] = "";
    // Reading the pipe directly shows that read_line() took nothing beyond the line end. A reader
    // that fetched ahead into a buffer of its own would have removed these four bytes.
    ASSERT_EQ(read(fds[0], rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST_F(ReadLineUnit, EndOfInputReturnsMinusOne)
{
    put("partial");
    close_writer();
    // Text without a line end is still handed over together with the -1. The next call must give
    // an empty text, so nothing of "partial" may be carried over.
    EXPECT_EQ(next(), std::make_pair(-1, std::string("partial")));
    EXPECT_EQ(next(), std::make_pair(-1, std::string()));

    // The buffer is deliberately not filled here: even when the read fails at once, read_line()
    // itself has to leave a terminated empty string.
    char buf[LINE_LEN];
    EXPECT_EQ(read_line(-1, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

// The zone is both the value for TZ and a path below /usr/share/zoneinfo. The instant 1719835200
// is 12:00 in UTC and 14:00 in Berlin's summer time, while 1704110400, also 12:00 in UTC, is 13:00
// there in winter. A when of -1 is a real time, one second before the epoch, and not an error
// mark.
struct timestamp_case {
    const char *zone;
    time_t when;
    const char *text;
};

std::ostream &operator<<(std::ostream &os, const timestamp_case &c)
{
    return os << c.zone << " " << c.when;
}

// TZ belongs to the whole process, so it is put back after each case. The value is copied, since
// setenv() may invalidate what getenv() returned, and had_tz tells an unset variable from an empty
// one.
class Timestamp : public testing::TestWithParam<timestamp_case> {
protected:
    std::string saved;
    bool had_tz = false;

    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        had_tz = tz != nullptr;
        if (tz)
            saved = tz;
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the restored zone; changing the variable alone need not do
        // that.
        tzset();
    }
};

TEST_P(Timestamp, LocalTime)
{
    const timestamp_case &c = GetParam();
    // For a zone without data the C library may fall back to UTC, which would look like a wrong
    // result of the formatter. UTC itself needs no file.
    if (std::string(c.zone) != "UTC" && access(("/usr/share/zoneinfo/" + std::string(c.zone)).c_str(), R_OK) != 0)
        GTEST_SKIP() << "the time zone data are not installed (package tzdata)";
    ASSERT_EQ(setenv("TZ", c.zone, 1), 0);
    tzset();
    const char *text = format_timestamp(c.when);
    EXPECT_STREQ(text, c.text);
    // TIMESTAMP_LEN counts the characters without the terminator: 10 for the date, a blank and 8
    // for the time make 19.
    EXPECT_EQ(std::strlen(text), TIMESTAMP_LEN);
}

// Zones whose offsets a UTC formatter, or one that ignores summer time, gets wrong.
INSTANTIATE_TEST_SUITE_P(DetectUnit, Timestamp,
                         testing::Values(timestamp_case{"Asia/Kolkata", 0, "1970/01/01 05:30:00"},
                                         timestamp_case{"Asia/Kolkata", -1, "1970/01/01 05:29:59"},
                                         timestamp_case{"Asia/Kolkata", 1700000000, "2023/11/15 03:43:20"},
                                         timestamp_case{"Europe/Berlin", 1704110400, "2024/01/01 13:00:00"},
                                         timestamp_case{"Europe/Berlin", 1719835200, "2024/07/01 14:00:00"},
                                         timestamp_case{"UTC", 1719835200, "2024/07/01 12:00:00"}));

} // namespace
