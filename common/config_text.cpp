// config_text.cpp - the text of a configuration line.

#include "config_text.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

// Splits a configuration line into words and reads bounded numbers. A '#' starts the comment even
// inside a word: "port 80#x" gives "port" and "80".
std::vector<std::string> config_words(const std::string &line)
{
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string word; words >> word;)
        w.push_back(word);
    return w;
}

bool parse_int(const std::string &text, int low, int high, int *out)
{
    // At most 999999999, so atoi cannot overflow an int.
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
