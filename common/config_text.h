// config_text.h - the text of a configuration line: "key value..." words,
// "#" starting a comment, and the numbers among the values.
#pragma once

#include <string>
#include <vector>

// The words of a line, without its comment; none for a blank line.
std::vector<std::string> config_words(const std::string &line);

// A decimal number of at most 9 digits (no sign, no blanks) from low to
// high into *out; false, *out untouched, for anything else.
bool parse_int(const std::string &text, int low, int high, int *out);
