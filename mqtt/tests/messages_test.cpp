// messages_test.cpp - the call's texts: -call's argument checks, the local
// time with its offset, the hand-over line, the JSON and the node name.
#include "messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Sets TZ for the test's life and back.
struct time_zone {
    // An unset TZ and an empty one mean different things to the C library, so had records which it
    // was and old alone does not decide.
    std::string old;
    bool had = false;
    explicit time_zone(const char *zone)
    {
        const char *o = std::getenv("TZ");
        had = o != nullptr;
        // Copied before setenv, which may change or free the text that getenv pointed to.
        if (o)
            old = o;
        setenv("TZ", zone, 1);
        // The C library takes the zone over from the environment in tzset. Not every conversion
        // function calls it by itself, so without this line the old zone could stay in force.
        tzset();
    }
    ~time_zone()
    {
        // A TZ that was unset is removed again rather than set to "", which would select UTC
        // instead of the system's own zone.
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST(messages, local_time_with_its_offset_in_a_zone_with_summer_time)
{
    // Lives to the end of the test. st_johns below is set on top of it and destroyed first, so it
    // puts Europe/Berlin back, and then this one restores what was there before the test.
    time_zone berlin("Europe/Berlin");
    struct time_case {
        const char *date;
        const char *time;
        const char *iso;   // nullptr: refused
    } cases[] = {
        {"2027/01/02", "13:52:47", "2027-01-02T13:52:47+01:00"},
        {"2027/07/02", "13:52:47", "2027-07-02T13:52:47+02:00"},
        {"2027/03/28", "01:59:59", "2027-03-28T01:59:59+01:00"},   // the last second before the clocks go forward
        {"2027/03/28", "03:00:00", "2027-03-28T03:00:00+02:00"},
        {"2027/03/28", "02:30:00", nullptr},                       // never shown by a clock here
        {"2027/02/29", "12:00:00", nullptr},
        {"2028/02/29", "12:00:00", "2028-02-29T12:00:00+01:00"},
        {"2027/13/01", "12:00:00", nullptr},
        {"2027/01/02", "24:00:00", nullptr},
        {"2027-01-02", "13:52:47", nullptr},
        {"2027/1/02", "13:52:47", nullptr},
        {"2027/01/02", "13:52", nullptr},
        {"2027/01/02", "13:52:4x", nullptr},
        {"2027/01/02", "", nullptr},
    };
    for (const time_case &c : cases) {
        std::string iso;
        bool ok = iso_local_time(c.date, c.time, &iso);
        EXPECT_EQ(ok, c.iso != nullptr) << c.date << " " << c.time << " -> " << iso;
        // The texts are compared only where one is expected and one was made; a wrong verdict has
        // already been reported by the check above.
        if (c.iso && ok) {
            EXPECT_EQ(iso, c.iso);
        }
    }
    // west of Greenwich, with minutes in the offset
    time_zone st_johns("America/St_Johns");
    std::string iso;
    ASSERT_TRUE(iso_local_time("2027/01/02", "13:52:47", &iso));
    // The sign covers hours and minutes together: 210 minutes behind UTC are -03:30. Dividing with
    // rounding down would give -4 hours and +30 minutes instead.
    EXPECT_EQ(iso, "2027-01-02T13:52:47-03:30");
}

TEST(messages, call_arguments)
{
    time_zone berlin("Europe/Berlin");
    // The limits on both sides: 31 characters of caller and 63 of called pass, one more of either
    // is refused. The table below holds pointers into these strings, so they have to outlive it.
    std::string c31 = "0" + std::string(30, '1');
    std::string c32 = c31 + "1";
    std::string m63(63, '4');
    std::string m64(64, '4');
    struct arg_case {
        const char *caller, *called;
        const char *line;   // nullptr: refused
    } cases[] = {
        {"0301234567", "45", "0301234567 45 2027-01-02T13:52:47+01:00\n"},
        {"0", "45", "0 45 2027-01-02T13:52:47+01:00\n"},
        {"0+4930123", "+4930", "0+4930123 +4930 2027-01-02T13:52:47+01:00\n"},
        {c32.c_str(), "45", nullptr},
        {"0301", m64.c_str(), nullptr},
        {"", "45", nullptr},
        {"0301", "", nullptr},
        {"0301;x", "45", nullptr},
        {"$(reboot)", "45", nullptr},
        {"0301 45", "45", nullptr},
        {"0301", "4*5", nullptr},
    };
    for (const arg_case &c : cases) {
        // A new string for each case, so that a reason left by one refused case cannot hide that
        // the next one gave none.
        std::string fault;
        std::string line = call_line(c.caller, c.called, "2027/01/02", "13:52:47", &fault);
        EXPECT_EQ(line, c.line ? c.line : "") << c.caller << " " << c.called;
        // A refusal shows in two ways that have to agree: the line is empty and fault holds a
        // reason. An accepted call leaves fault empty.
        EXPECT_EQ(fault.empty(), c.line != nullptr) << fault;
    }
    std::string fault;
    std::string longest = call_line(c31.c_str(), m63.c_str(), "2027/01/02", "13:52:47", &fault);
    ASSERT_FALSE(longest.empty()) << fault;
    // Both numbers at their limits give 31 + 1 + 63 + 1 + 25 + 1 = 122 characters, counting the
    // two spaces, the time with its offset and the newline.
    EXPECT_LE(longest.size(), MAX_LINE_LEN);
    call_text call;
    // The parser takes the line without its newline, so the last character is cut off. Reading
    // both numbers back whole shows that the writer's limits fit within the parser's.
    EXPECT_TRUE(parse_call_line(longest.substr(0, longest.size() - 1), &call));
    EXPECT_EQ(call.caller, c31);
    EXPECT_EQ(call.called, m63);
    // Both numbers are good here, so the refusal can only come from the date, and the reason
    // quotes date and time as they were given.
    EXPECT_EQ(call_line("0301", "45", "2027/02/30", "10:00:00", &fault), "");
    EXPECT_EQ(fault, "DATE TIME is a local time YYYY/MM/DD HH:MM:SS: 2027/02/30 10:00:00");
}

// The publisher takes nothing from a peer that -call would not have written.
TEST(messages, hand_over_lines)
{
    // Most bad lines differ from a good one in a single place, so each points to one check. For
    // the offset, 14:59 is the largest accepted here: 15:00 and 01:60 are both refused.
    struct line_case {
        const char *line;
        bool good;
    } cases[] = {
        {"0301 45 2027-01-02T13:52:47+01:00", true},
        {"0 45 2027-01-02T13:52:47-03:30", true},
        {"0301 45 2027-01-02T13:52:47+01:00 ", false},
        {"0301 45 2027-01-02T13:52:47", false},
        {"0301 45 2027-01-02 13:52:47+01:00", false},
        {"0301  45 2027-01-02T13:52:47+01:00", false},
        {"0301 4\"5 2027-01-02T13:52:47+01:00", false},
        {"0301 45", false},
        {"", false},
        {"0301 45 2027-01-02T13:52:47+01:00\r", false},
        {"0301 45 2027-13-02T13:52:47+01:00", false},
        {"0301 45 2027-00-02T13:52:47+01:00", false},
        {"0301 45 2027-01-32T13:52:47+01:00", false},
        {"0301 45 2027-01-00T13:52:47+01:00", false},
        {"0301 45 2027-01-02T25:52:47+01:00", false},
        {"0301 45 2027-01-02T13:60:47+01:00", false},
        {"0301 45 2027-01-02T13:52:60+01:00", false},
        {"0301 45 2027-01-02T13:52:47+15:00", false},
        {"0301 45 2027-01-02T13:52:47+01:60", false},
        {"0301 45 2027-01-02T13:52:47+1:00", false},
        {"0301 45 1969-12-31T23:59:59+14:00", false},
        {"0301 45 2027-12-31T23:59:59-14:59", true},
    };
    for (const line_case &c : cases) {
        call_text call;
        EXPECT_EQ(parse_call_line(c.line, &call), c.good) << c.line;
    }
}

TEST(messages, call_json)
{
    call_text call{"0301234567", "45", "2027-01-02T13:52:47+01:00"};
    // Compared as a whole, so the order of the fields and the absence of spaces are fixed too.
    EXPECT_EQ(call_json(call, "box"), "{\"event_type\":\"incoming_call\",\"caller\":\"0301234567\",\"called\":\"45\","
                                      "\"time\":\"2027-01-02T13:52:47+01:00\",\"host\":\"box\"}");
    call_text withheld{"0", "45", "2027-01-02T13:52:47+01:00"};
    // A caller of "0" alone becomes an empty string in the JSON. The search includes the closing
    // quote and the comma, so a longer value would not match.
    EXPECT_NE(call_json(withheld, "box").find("\"caller\":\"\","), std::string::npos);
    std::string c31 = "0" + std::string(30, '9');
    call_text longest{c31, "45", "2027-01-02T13:52:47+01:00"};
    EXPECT_NE(call_json(longest, "box").find("\"caller\":\"" + c31 + "\","), std::string::npos);
    // a host name is whatever the administrator set
    EXPECT_NE(call_json(call, "a\"b\\c\n\x01\xc3\xa9").find("\"host\":\"a\\\"b\\\\c\\n\\u0001\\ufffd\\ufffd\"}"),
              std::string::npos);
}

TEST(messages, node_name)
{
    EXPECT_EQ(node_name("box"), "box");
    EXPECT_EQ(node_name("Box-2_a"), "Box-2_a");
    EXPECT_EQ(node_name("box.home.example"), "box_home_example");
    // In an MQTT topic + and # are wildcards and / starts a new level, so none of them may remain
    // in a name that forms one level.
    EXPECT_EQ(node_name("a+b#c/d e"), "a_b_c_d_e");
    // Replaced by byte, not by letter: the two UTF-8 bytes of the umlaut become two underscores.
    EXPECT_EQ(node_name("b\xc3\xa4r"), "b__r");
    EXPECT_EQ(node_name(""), "_");
}

} // namespace
