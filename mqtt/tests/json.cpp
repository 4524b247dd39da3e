// json.cpp - a recursive-descent reader of one JSON text (json.h).

#include "json.h"

#include <cstring>

namespace {

// The outermost value has depth 0 and depth 32 is still accepted, so 33 nested arrays pass and a
// 34th is refused.
constexpr int MAX_DEPTH = 32;   // nesting kept well within the stack

// A cursor over the text: each parsing method starts at byte "at", moves it past what it accepts
// and returns false through fail() otherwise. The text is held by reference and must outlive the
// reader.
struct reader {
    const std::string &s;
    std::size_t at = 0;
    std::string error;

    bool fail(const std::string &why)
    {
        if (error.empty())
            error = why + " at byte " + std::to_string(at);
        return false;
    }
    void blanks()
    {
        // strchr also finds the terminating null of its list, so without the last test a null byte
        // in the text would pass as a blank.
        while (at < s.size() && std::strchr(" \t\r\n", s[at]) && s[at] != '\0')
            at++;
    }
    // Checks only the word itself; in "truex" the x is left over and refused by whoever called
    // value().
    bool literal(const char *word)
    {
        std::size_t n = std::strlen(word);
        if (s.compare(at, n, word) != 0)
            return fail("unknown word");
        at += n;
        return true;
    }
    // Splits the code point into groups of six bits, lowest last. U+00E9 takes the second branch:
    // 0xc0 | 3 gives c3 and 0x80 | 0x29 gives a9.
    static void put_utf8(std::string *out, unsigned c)
    {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xc0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xe0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    // Reads exactly four digits and leaves the cursor after them; 16 marks a character that is no
    // hex digit.
    bool hex4(unsigned *c)
    {
        if (at + 4 > s.size())
            return fail("short \\u escape");
        *c = 0;
        for (int i = 0; i < 4; i++, at++) {
            char h = s[at];
            unsigned d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10 : 16;
            if (d == 16)
                return fail("bad \\u escape");
            *c = *c * 16 + d;
        }
        return true;
    }
    // Appends to *out, so callers pass an empty string. The cursor must be on the opening quote
    // and ends after the closing one.
    bool string(std::string *out)
    {
        at++;   // the opening quote
        while (at < s.size() && s[at] != '"') {
            // Unsigned, since a plain char may be signed and the bytes of UTF-8 text would then be
            // negative and refused as control characters. Such bytes are copied as they are.
            unsigned char c = static_cast<unsigned char>(s[at]);
            if (c < 0x20)
                return fail("control character in a string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                at++;
                continue;
            }
            // A backslash as the last byte leaves the loop and is reported as an unterminated
            // string.
            if (++at >= s.size())
                break;
            char e = s[at++];
            const char *plain = std::strchr("\"\\/bfnrt", e);
            if (e != '\0' && plain) {
                static const char decoded[] = "\"\\/\b\f\n\r\t";
                *out += decoded[plain - "\"\\/bfnrt"];
            } else if (e == 'u') {
                unsigned u = 0;
                if (!hex4(&u))
                    return false;
                if (u >= 0xd800 && u < 0xdc00) {
                    unsigned low = 0;
                    if (s.compare(at, 2, "\\u") != 0 || (at += 2, !hex4(&low)) || low < 0xdc00 || low >= 0xe000)
                        return fail("lone surrogate");
                    u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
                } else if (u >= 0xdc00 && u < 0xe000) {
                    return fail("lone surrogate");
                }
                put_utf8(out, u);
            } else {
                return fail("bad escape");
            }
        }
        if (at >= s.size())
            return fail("unterminated string");
        at++;
        return true;
    }
    bool digits()
    {
        std::size_t from = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            at++;
        return at > from || fail("digit expected");
    }
    bool number(std::string *out)
    {
        std::size_t from = at;
        if (s[at] == '-')
            at++;
        // A leading zero stands alone: in 01 the number ends after the 0, and the 1 is refused by
        // the caller as something left over.
        if (at < s.size() && s[at] == '0')
            at++;
        else if (!digits())
            return false;
        // Steps over the dot before asking for digits, so "1." fails here.
        if (at < s.size() && s[at] == '.' && (++at, !digits()))
            return false;
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            at++;
            if (at < s.size() && (s[at] == '+' || s[at] == '-'))
                at++;
            if (!digits())
                return false;
        }
        *out = s.substr(from, at - from);
        return true;
    }
    // Parses one value into *v and calls itself for members and items. After a failure *v may be
    // half filled; parse_json then throws it away.
    bool value(json_value *v, int depth)
    {
        if (depth > MAX_DEPTH)
            return fail("nested too deep");
        blanks();
        if (at >= s.size())
            return fail("value expected");
        char c = s[at];
        if (c == '{') {
            v->kind = json_value::object;
            at++;
            blanks();
            // The empty object is taken only here, before the loop, so a } after a comma is
            // refused with "member name expected".
            if (at < s.size() && s[at] == '}')
                return ++at, true;
            for (;;) {
                blanks();
                std::string key;
                if (at >= s.size() || s[at] != '"')
                    return fail("member name expected");
                if (!string(&key))
                    return false;
                if (v->get(key))
                    return fail("member \"" + key + "\" repeated");
                blanks();
                if (at >= s.size() || s[at] != ':')
                    return fail("':' expected");
                at++;
                json_value member;
                if (!value(&member, depth + 1))
                    return false;
                v->members.emplace_back(key, member);
                blanks();
                if (at < s.size() && s[at] == ',') {
                    at++;
                    continue;
                }
                if (at < s.size() && s[at] == '}')
                    return ++at, true;
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v->kind = json_value::array;
            at++;
            blanks();
            // As with objects, only an empty array may close here; after a comma value() has to
            // find another item, so [1,] fails.
            if (at < s.size() && s[at] == ']')
                return ++at, true;
            for (;;) {
                json_value item;
                if (!value(&item, depth + 1))
                    return false;
                v->items.push_back(item);
                blanks();
                if (at < s.size() && s[at] == ',') {
                    at++;
                    continue;
                }
                if (at < s.size() && s[at] == ']')
                    return ++at, true;
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v->kind = json_value::string;
            return string(&v->text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = json_value::number;
            return number(&v->text);
        }
        if (c == 't' || c == 'f') {
            v->kind = json_value::boolean;
            // The first letter picks the word, and literal() then checks that all of it is there.
            v->text = c == 't' ? "true" : "false";
            return literal(v->text.c_str());
        }
        // Whatever starts no other kind of value ends up here too, so a stray character is
        // reported as "unknown word".
        v->kind = json_value::null_value;
        return literal("null");
    }
};

}   // namespace

// Only objects have members, so other kinds give nullptr. The pointer leads into this value and
// lasts only while its members are unchanged.
const json_value *json_value::get(const std::string &key) const
{
    for (const auto &m : members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

// A number does not count as a string: for "n":-0.5 the result is nullopt, though get() finds the
// member.
std::optional<std::string> json_value::string_at(const std::string &key) const
{
    const json_value *v = get(key);
    if (!v || v->kind != string)
        return std::nullopt;
    return v->text;
}

std::optional<json_value> parse_json(const std::string &text, std::string *error)
{
    reader r {text, 0, std::string()};
    json_value v;
    bool ok = r.value(&v, 0);
    if (ok) {
        // Blanks after the value are allowed, but the cursor must then be at the very end. *error
        // is written only on failure.
        r.blanks();
        if (r.at != text.size())
            ok = r.fail("text after the value");
    }
    if (!ok) {
        *error = r.error;
        return std::nullopt;
    }
    return v;
}
