// parse_int.h - a setting's number.
#pragma once

#include <string>

// A decimal number of at most 9 digits (no sign, no blanks) from low to
// high into *out; false, *out untouched, for anything else.
bool parse_int(const std::string &text, int low, int high, int *out);
