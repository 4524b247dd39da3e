// json.h - a strict reader of one JSON text (RFC 8259), for checking what
// the publisher sends: every value kept as a tree, strings decoded, numbers
// kept as written.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct json_value {
    enum kind_t { null_value, boolean, number, string, array, object } kind = null_value;
    std::string text;   // a string decoded (UTF-8), a number as written, "true"/"false"
    std::vector<json_value> items;                              // an array's
    std::vector<std::pair<std::string, json_value>> members;    // an object's, in order
    // The member named key of an object; nullptr if there is none.
    const json_value *get(const std::string &key) const;
    // The string member named key; nullopt if missing or not a string.
    std::optional<std::string> string_at(const std::string &key) const;
};

// The value of text, which must be one JSON value and nothing else but
// blanks. A control character or invalid escape in a string, a number
// outside the grammar, a repeated member name or anything left over is an
// error: nullopt with the reason and the byte offset in *error.
std::optional<json_value> parse_json(const std::string &text, std::string *error);
