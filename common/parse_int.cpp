// parse_int.cpp - a setting's number.

#include "parse_int.h"

#include <cctype>
#include <cstdlib>

// Checks length and digits before converting, so atoi cannot overflow an int; leading zeros are
// accepted, and "007" gives 7.
bool parse_int(const std::string &text, int low, int high, int *out)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    int v = std::atoi(text.c_str());
    if (v < low || v > high)
        return false;
    *out = v;
    return true;
}
