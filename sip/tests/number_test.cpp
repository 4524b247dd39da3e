// number_test.cpp - from SIP header text to CALLER, CALLED and the call
// line; every line is read back with the monitor's own parser.

#include "calls.h"
#include "config.h"
#include "number.h"
#include "ringwatch.h"
#include "sipmsg.h"

#include <gtest/gtest.h>

#include <re.h>

#include <cstring>
#include <string>

namespace {

// One row of the caller table: the P-Asserted-Identity text, the From text and the number
// map_caller must give. An empty pai or from stands for a header that did not come.
struct caller_case {
    const char *name;
    std::string pai;
    std::string from;
    std::string caller;      // expected, without the monitor's "0"
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failing row
// shows its name; without it the struct would come out as raw bytes.
std::ostream &operator<<(std::ostream &os, const caller_case &c)
{
    return os << c.name;
}

// All rows run with country code 49, and results lack the leading "0" that the monitor's parser
// puts back. So +4930123456 gives 30123456 (national 030123456 less its 0), while foreign
// +441632960123 gives 0441632960123 (00441632960123 less one 0). At the limit, 30 digits pass and
// 31 give an empty caller, since a shortened number would be a different one; a foreign + counts
// with the 0 it gains, so 29 digits after it make 30.
const caller_case caller_cases[] = {
    {"own country +CC", "", "<sip:+4930123456@pbx.example>;tag=1", "30123456"},
    {"PAI before From", "<sip:+4940999@carrier.example>", "\"Front desk\" <sip:12@pbx>;tag=1", "40999"},
    {"PAI without digits: From", "<sip:anonymous@anonymous.invalid>", "<sip:+4930555@x>;tag=1", "30555"},
    {"tel: URI with separators", "<tel:+49-30-123-456;phone-context=+49>", "<sip:x@y>", "30123456"},
    {"sips: URI", "", "<sips:+4930777@tls.example:5061;transport=tls>;tag=9", "30777"},
    {"foreign +", "", "<sip:+441632960123@uk.example>;tag=1", "0441632960123"},
    {"national 0", "", "<sip:030123456@provider>;tag=1", "30123456"},
    {"international 00", "", "<sip:0044163296@provider>;tag=1", "044163296"},
    {"own country 00CC", "", "<sip:004930123460@provider>;tag=1", "30123460"},
    {"visual separators", "", "<sip:+49-30-(123).456@x>;tag=1", "30123456"},
    {"user parameters are not the number", "", "<sip:0301;x=1@h>;tag=1", "301"},
    {"tel: parameters in a sip: user part", "", "<sip:+4930123;isub=9;phone-context=+49@gw;user=phone>", "30123"},
    {"an escaped ; belongs to the user", "", "<sip:0301%3Bx=1@h>;tag=1", ""},
    {"a name with a digit", "", "<sip:alice2@pbx>;tag=1", ""},
    {"a trunk's name", "", "<sip:trunk-7@pbx>;tag=1", ""},
    {"+ not in front", "", "<sip:12+34@x>;tag=1", ""},
    {"separators alone", "", "<sip:-.()@x>;tag=1", ""},
    {"PAI a name: From", "<sip:frontdesk1@pbx>", "<sip:+4930555@x>;tag=1", "30555"},
    {"extension as it is", "", "<sip:12@pbx>;tag=1", "12"},
    {"escaped +", "", "<sip:%2B4930123@x>;tag=1", "30123"},
    {"star and hash kept", "", "<sip:*31%230301@x>;tag=1", "*31#0301"},
    {"anonymous", "", "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=1", ""},
    {"withheld, no user", "", "<sip:pbx.example>;tag=1", ""},
    {"no From at all", "", "", ""},
    {"not a URI", "", "garbage", ""},
    {"other scheme", "", "<mailto:301@example>", ""},
    {"user part that does not parse", "", "<sip:30 1;x@h>;tag=1", ""},
    {"hostile escapes", "", "<sip:301%20%2C1%2C0%20-%3E%2099%0A$(reboot)@h>;tag=1", ""},
    {"shell and arrow in the name", "", "\"a,b -> $(rm -rf /)\n\" <sip:$(id)-%3E,301@h>;tag=1", ""},
    {"shell in the display name only", "", "\"$(rm -rf /) -> 45\" <sip:0301@h>;tag=1", "301"},
    {"30 digits fit", "", "<sip:123456789012345678901234567890@h>", "123456789012345678901234567890"},
    {"31 digits: not cut, empty",
     "", "<sip:1234567890123456789012345678901@h>", ""},
    {"foreign + at the limit", "", "<sip:+12345678901234567890123456789@h>", "012345678901234567890123456789"},
};

// An empty fixture: it lets the TEST_P below run once per row, so one bad row fails alone and the
// rest still report.
class CallerMapping : public testing::TestWithParam<caller_case> {};

TEST_P(CallerMapping, GivesTheMonitorsNumber)
{
    const caller_case &c = GetParam();
    EXPECT_EQ(map_caller(c.pai, c.from, "49"), c.caller);
}

// Instances are named by row index (Table/CallerMapping.GivesTheMonitorsNumber/0 and so on), so a
// row inserted in the middle renumbers those after it; anything filtering by index has to follow.
INSTANTIATE_TEST_SUITE_P(Table, CallerMapping, testing::ValuesIn(caller_cases));

// Shares its suite name with the fixture above without a clash, because the parameterised tests
// register under the "Table/" prefix.
TEST(CallerMapping, WithoutACountryCodeEveryPlusIsForeign)
{
    // With no country code to strip, 49 stays: +4930123 stands for 004930123, less one 0 is
    // 04930123. The 00 spelling on the next line has to end at the same result.
    EXPECT_EQ(map_caller("", "<sip:+4930123@x>", ""), "04930123");
    EXPECT_EQ(map_caller("", "<sip:004930123@x>", ""), "04930123");
}

// The table shared by the called-number, parser and call-line tests; changing an entry changes
// expected values in each of them. Callers get their own copy, so a test may add to it or switch
// called_from.
feed_config table_config()
{
    feed_config cfg;
    cfg.country_code = "49";
    // The left side is deliberately mixed: one number in + form, one in national form, and two
    // names, one of which ends in a digit. Lookups have to match across spellings, as +4930999
    // does with the entry 030999.
    cfg.numbers = {{"+4930123456", "456"}, {"alice", "45"}, {"030999", "99"}, {"desk2", "42"}};
    return cfg;
}

TEST(CalledMapping, TableThenNationalForm)
{
    feed_config cfg = table_config();
    // Unlike a caller, an unmapped called number keeps its full national or 00 form, because the
    // parser adds nothing to it: +4930111222 gives 030111222 and +33123456 gives 0033123456. For
    // the length limit, +49 with 30 more digits becomes 0 plus 30, which is 31 and fits; one digit
    // more makes 32 and gives an empty result.
    const std::pair<const char *, const char *> cases[] = {
        {"<sip:+4930123456@provider>", "456"},
        {"<sip:004930123456@provider>", "456"},     // every written form of one number
        {"<sip:030123456@provider>", "456"},
        {"<tel:+49-30-123456>", "456"},
        {"<sip:+4930123456;npdi@provider>", "456"}, // user parameters are not the number
        {"<sip:alice@pbx.example>", "45"},          // a named extension
        {"<sip:desk2@pbx>", "42"},                  // a name with a digit, by its name
        {"<sip:2@pbx>", "2"},                       // not by the name's digit
        {"<sip:alice2@pbx>", ""},                   // an unknown name: no digits pulled out
        {"<sip:trunk-7@pbx>", ""},
        {"<sip:12+34@pbx>", ""},
        {"<sip:+4930999@x>", "99"},
        {"<sip:+4930111222@provider>", "030111222"}, // unmapped: national form
        {"<sip:+33123456@x>", "0033123456"},
        {"<sip:789@pbx>", "789"},
        {"<sip:bob@pbx>", ""},                      // no number: no line
        {"<sip:+4912345678901234567890123456789012@x>", ""},
        {"<sip:+49123456789012345678901234567890@x>", "0123456789012345678901234567890"},  // 31: the most
        {"<sip:+491234567890123456789012345678901@x>", ""},                              // 32: refused
    };
    for (const auto &[to, called] : cases)
        EXPECT_EQ(map_called(header_user(to), cfg), called) << to;
}

// A "*" line takes only what no other line maps, wherever it stands in the
// table: written first, it still leaves the numbers of the lines after it
// to them.
TEST(CalledMapping, StarEntryTakesEveryUnmappedNumber)
{
    // Both positions must give the same answers, which a lookup that stops at the first matching
    // line would not do with "*" in front.
    for (bool star_first : {false, true}) {
        feed_config cfg = table_config();
        cfg.numbers.insert(star_first ? cfg.numbers.begin() : cfg.numbers.end(), {"*", "1"});
        const char *where = star_first ? "\"*\" line first" : "\"*\" line last";
        // The plain table gives an empty result for bob and alice2 and 030111222 for the last
        // number below; with "*" present all three become 1, so it replaces the national form as
        // well as the empty result.
        EXPECT_EQ(map_called(header_user("<sip:bob@pbx>"), cfg), "1") << where;
        EXPECT_EQ(map_called(header_user("<sip:alice2@pbx>"), cfg), "1") << where;
        EXPECT_EQ(map_called(header_user("<sip:+4930123456@x>"), cfg), "456") << where;
        EXPECT_EQ(map_called(header_user("<sip:alice@pbx>"), cfg), "45") << where;
        EXPECT_EQ(map_called(header_user("<sip:+4930111222@provider>"), cfg), "1") << where;
    }
}

// -t and a received INVITE give one answer: every URI goes through what -t
// does and through an INVITE as a caller's phone writes it (display name,
// tags, the URI in angle brackets), the called number taken from To and
// from the Request-URI.
struct parser_case {
    // Both URIs are bare, without angle brackets or tags, because received() wraps them in headers
    // itself while shown() hands them over as they stand.
    const char *from;
    const char *to;
    const char *caller;
    const char *called;     // "" : no line
};

// The first ten rows vary the caller against one mapped number, the other six vary the called side
// with caller 1. A row whose called is empty still expects its caller, since a missing line must
// not hide who rang.
const parser_case parser_cases[] = {
    {"sip:0301;x=1@h", "sip:+4930123456@provider", "301", "456"},
    {"sip:+4930123456@h", "sip:+4930123456@provider", "30123456", "456"},
    {"sip:004930123460@h", "sip:+4930123456@provider", "30123460", "456"},
    {"tel:+49-30-123;phone-context=+49", "sip:+4930123456@provider", "30123", "456"},
    {"sips:+4930777@tls.example:5061;transport=tls", "sip:+4930123456@provider", "30777", "456"},
    {"sip:%2B4930123@x", "sip:+4930123456@provider", "30123", "456"},
    {"sip:alice2@pbx", "sip:+4930123456@provider", "", "456"},
    {"sip:30 1@h", "sip:+4930123456@provider", "", "456"},
    {"sip:30#1@h", "sip:+4930123456@provider", "", "456"},
    {"sip:anonymous@anonymous.invalid", "sip:+4930123456@provider", "", "456"},
    {"sip:1@h", "sip:+4930123456;npdi@provider", "1", "456"},
    {"sip:1@h", "sip:030999;phone-context=+49@provider;user=phone", "1", "99"},
    {"sip:1@h", "tel:+4930123456", "1", "456"},
    {"sip:1@h", "sip:alice@pbx", "1", "45"},
    {"sip:1@h", "sip:alice2@pbx", "1", ""},
    {"sip:1@h", "sip:+4930111222@provider", "1", "030111222"},
};

// The default value, empty strings and no line, is also what the helpers return when no message
// could be made, so it can equal a row only if that row expects neither caller nor line.
struct call_result {
    std::string caller, called;
    bool line = false;
    bool operator==(const call_result &o) const
    {
        return caller == o.caller && called == o.called && line == o.line;
    }
};

std::ostream &operator<<(std::ostream &os, const call_result &r)
{
    return os << "caller \"" << r.caller << "\" called \"" << r.called << "\"" << (r.line ? "" : " no line");
}

call_result result_of(const call_texts &texts, const feed_config &cfg)
{
    call_result r;
    char buf[CALL_LINE_LEN];
    // Zero and negative returns both count as no line. The time is fixed at 0 because these
    // results don't compare the line's text.
    r.line = call_line(texts, cfg, "box", 0, &r.caller, &r.called, buf, sizeof buf) > 0;
    // Without a line the called text has no meaning here; clearing it lets the result match a
    // row's empty called, while the caller is kept for comparison.
    if (!r.line)
        r.called.clear();
    return r;
}

call_result received(const parser_case &c, const feed_config &cfg)
{
    // The same URI goes into the Request-URI and into To, so a row expects one answer whichever
    // called_source is set. The empty line at the end closes the headers, and Content-Length 0
    // says no body follows.
    std::string text = std::string("INVITE ") + c.to + " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK77\r\n"
                       "From: \"Caller\" <" + c.from + ">;tag=f1\r\n"
                       "To: <" + c.to + ">\r\n"
                       "Call-ID: one-parser@192.0.2.1\r\n"
                       "CSeq: 1 INVITE\r\n"
                       "Content-Length: 0\r\n\r\n";
    struct sip_msg *msg = decode_sip(text.data(), text.size());
    // EXPECT with an explicit return, since GoogleTest's ASSERT macros work only in functions
    // returning void.
    EXPECT_NE(msg, nullptr) << text;
    if (!msg)
        return call_result();
    // The texts are taken and mapped before mem_deref drops the message; the result holds strings
    // of its own, so it outlives it.
    call_result r = result_of(call_texts_of(msg), cfg);
    mem_deref(msg);
    return r;
}

// What -t does with its two URIs.
call_result shown(const parser_case &c, const feed_config &cfg)
{
    struct sip_msg *msg = invite_for(c.from, c.to);
    EXPECT_NE(msg, nullptr) << c.from << " -> " << c.to;
    if (!msg)
        return call_result();
    call_result r = result_of(call_texts_of(msg), cfg);
    mem_deref(msg);
    return r;
}

TEST(OneParser, ShowAndReceivedInviteAgree)
{
    feed_config cfg = table_config();
    for (called_source source : {called_source::to, called_source::request_uri}) {
        cfg.called_from = source;
        for (const parser_case &c : parser_cases) {
            // The line flag follows from the row: a non-empty called means a line is due, so
            // {"sip:1@h", "sip:alice2@pbx"} expects caller 1, an empty called and false.
            call_result expected {c.caller, c.called, *c.called != '\0'};
            const char *where = source == called_source::to ? " (called from To)" : " (called from the Request-URI)";
            EXPECT_EQ(received(c, cfg), expected) << "received: " << c.from << " -> " << c.to << where;
            EXPECT_EQ(shown(c, cfg), expected) << "shown: " << c.from << " -> " << c.to << where;
        }
    }
}

TEST(HostName, ShortAndSafe)
{
    // The name ends at its first dot and loses characters that don't fit the line's host field. If
    // nothing is left, as with "" or ".x", localhost takes its place, so the field is never empty.
    EXPECT_EQ(line_host("box.example.org"), "box");
    EXPECT_EQ(line_host("a b$c"), "abc");
    EXPECT_EQ(line_host(""), "localhost");
    EXPECT_EQ(line_host(".x"), "localhost");
    EXPECT_EQ(line_host(std::string(200, 'h').c_str()).size(), MAX_HOST_LEN);
}

// Reads a line as the monitor does; empty caller means it is no call.
void monitor_reads(const char *line, std::string *caller, std::string *called)
{
    // The buffers have the monitor's own field size, so a number too long for it shows up in the
    // round trip.
    char c[FIELD_LEN], d[FIELD_LEN];
    if (parse_call_line(line, true, c, sizeof c, d, sizeof d) != 0) {
        // Callers reuse the same strings for several lines; clearing them keeps an earlier line's
        // numbers from passing as this one's.
        caller->clear();
        called->clear();
        return;
    }
    *caller = c;
    *called = d;
}

TEST(CallLine, FormatAndRoundTrip)
{
    tm t {};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 8;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    // Lets mktime decide about daylight saving. The fields are local time, so the expected text
    // holds in any time zone; the year, 2026, does not appear in the line.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    char buf[CALL_LINE_LEN];
    int n = format_call_line(buf, sizeof buf, when, "box", "30123", "45");
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "Dec  8 09:05:07 box kernel: isdn_net: call from 30123,1,0 -> 45\n");
    // The return value is the length without the terminating NUL, as with snprintf.
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf));

    std::string caller, called;
    monitor_reads(buf, &caller, &called);
    // The line carries 30123 and the parser returns 030123: this is the "0" that the caller table
    // leaves out.
    EXPECT_EQ(caller, "030123");
    EXPECT_EQ(called, "45");

    ASSERT_GT(format_call_line(buf, sizeof buf, when, "box", "", "45"), 0);
    monitor_reads(buf, &caller, &called);
    EXPECT_EQ(caller, "0");     // the anonymous caller

    // Every field at its maximum at once: this fails if CALL_LINE_LEN is too small for the line or
    // the monitor's fields are too small for the numbers, with the caller one longer for its "0".
    std::string longest_caller(MAX_CALLER_LEN, '9'), longest_called(MAX_CALLED_LEN, '8');
    ASSERT_GT(format_call_line(buf, sizeof buf, when, std::string(MAX_HOST_LEN, 'h'), longest_caller,
                               longest_called), 0);
    monitor_reads(buf, &caller, &called);
    EXPECT_EQ(caller, "0" + longest_caller);
    EXPECT_EQ(called, longest_called);
}

TEST(CallLine, RefusesFieldsThatWouldBreakTheFormat)
{
    char buf[CALL_LINE_LEN];
    // Each row has a single bad field, so a refusal can be put down to it: a blank, comma or line
    // end, an empty called number, a dot in the host, or a length one over the maximum.
    const std::string bad[][3] = {
        {"box", "1 2", "45"}, {"box", "1,2", "45"}, {"box", "1", "4 5"}, {"box", "1", ""},
        {"box", std::string(MAX_CALLER_LEN + 1, '1'), "45"}, {"box", "1", std::string(MAX_CALLED_LEN + 1, '1')},
        {"b x", "1", "45"}, {"box.lan", "1", "45"}, {"box", "1\n", "45"},
    };
    for (const auto &b : bad)
        EXPECT_EQ(format_call_line(buf, sizeof buf, 0, b[0], b[1], b[2]), -1) << b[1] << "|" << b[2];
    // A line that doesn't fit is refused, not cut, since a cut one could still carry a wrong
    // number.
    EXPECT_EQ(format_call_line(buf, 20, 0, "box", "1", "45"), -1);   // no room
}

TEST(CallLine, HostileCallerGivesOneWellFormedLine)
{
    feed_config cfg = table_config();
    call_texts call;
    // The display name holds a complete forged line after a real CR LF, and the user part spells a
    // line end, a blank and an arrow as escapes, so both the raw and the decoded text are tried.
    call.from = "\"x\r\nDec  8 09:00:00 h kernel: isdn_net: call from 666,1,0 -> 45\" "
                "<sip:301%0A$(touch%20/tmp/x)%20-%3E%2099,1,0@h>;tag=1";
    call.to = "<sip:+4930123456@provider>";
    std::string caller, called;
    char buf[CALL_LINE_LEN];
    int n = call_line(call, cfg, "box", 0, &caller, &called, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(caller, "");      // not a telephone number: no digits pulled out of it
    // The first line end is the last character written, which proves the buffer holds exactly one
    // line.
    EXPECT_EQ(std::strchr(buf, '\n'), buf + n - 1);
    std::string c, d;
    monitor_reads(buf, &c, &d);
    EXPECT_EQ(c, "0");
    EXPECT_EQ(d, "456");
}

} // namespace
