// harness_e2e_test.cpp - the end-to-end harness's own JSON reader, which
// the other tests trust to find a fault in the publisher's messages.

#include "json.h"

#include <gtest/gtest.h>

namespace {

TEST(mqtt_harness_json, takes_valid_texts_and_refuses_what_a_consumer_would_refuse)
{
    struct json_case {
        const char *text;
        bool valid;
    };
    const json_case cases[] = {
        {R"({"a":"x\"y\\z\u00e9\ud83d\ude00","b":[1,-2.5e3,true,false,null],"c":{}})", true},
        {" [ ] ", true},
        {R"({"a":"tab	inside"})", false},   // a raw control character
        {R"({"a":"\x"})", false},
        {R"({"a":"\ud83d"})", false},       // a lone surrogate
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":1,"a":2})", false},        // a repeated name
        {R"({"a":1,})", false},
        {R"({"a":1} x)", false},
        {R"({"a":"open)", false},
        {"", false},
    };
    for (const json_case &c : cases) {
        std::string error;
        EXPECT_EQ(parse_json(c.text, &error).has_value(), c.valid) << c.text << ": " << error;
    }
    std::string error;
    std::optional<json_value> v = parse_json(R"({"s":"a\nb\u00e9","n":-0.5,"l":["x"]})", &error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->string_at("s"), "a\nb\xc3\xa9");
    EXPECT_EQ(v->get("n")->text, "-0.5");
    EXPECT_EQ(v->get("l")->items.at(0).text, "x");
    EXPECT_FALSE(v->string_at("n"));
}

}   // namespace
