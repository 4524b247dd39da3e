// sipp_log.cpp - reads a sipp caller's log, statistics and error files.

#include "sipp_log.h"

#include "util.h"

#include <fstream>
#include <sstream>
#include <vector>

// Turns the three text files of one sipp caller into maps, mostly keyed by caller number, counter
// name or status line. The functions share no state, so their order does not matter, but each
// reads its file once from start to end and sees only what sipp has written by then. A log or
// statistics file that cannot be opened gives empty maps, not an error.
caller_log read_caller_log(const std::string &path)
{
    // sipp prints its variables as doubles, "sent 1797629990.000000 174420.000000 03011",
    // and a variable that is 0 as nothing: "sent 1797629990.000000  03011".
    caller_log log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> words;
        for (std::string w; f >> w;)
            words.push_back(w);
        if (words.size() != 3 && words.size() != 4)
            continue;
        const std::string &what = words[0], &caller = words.back();
        double s = std::strtod(words[1].c_str(), nullptr);
        double us = words.size() == 4 ? std::strtod(words[2].c_str(), nullptr) : 0;
        // Each part becomes an integer before the sum: 1797629990 s and 174420 us give
        // 1797629990174420.
        long long t = static_cast<long long>(s) * 1000000 + static_cast<long long>(us);
        // emplace keeps the first time of a caller; a repeated line does not move it.
        if (what == "sent")
            log.sent.emplace(caller, t);
        else if (what == "rang")
            log.rang.emplace(caller, t);
    }
    return log;
}

// Empty fields in the middle are kept, so positions still match: "a;;b;" gives "a", "" and "b".
static std::vector<std::string> split(const std::string &line, char sep)
{
    std::vector<std::string> fields;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, sep))
        fields.push_back(field);
    return fields;
}

std::map<std::string, long> final_counts(const std::string &stat_path)
{
    std::map<std::string, long> counts;
    std::ifstream in(stat_path);
    std::string header, line, last;
    if (!std::getline(in, header))
        return counts;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    std::vector<std::string> names = split(header, ';');
    std::vector<std::string> values = split(last, ';');
    // With only a header line, values is empty and no counter is set. strtol stops at the first
    // character that is no digit, so "00:01:05" counts as 0.
    for (std::size_t i = 0; i < names.size() && i < values.size(); i++)
        counts[names[i]] = std::strtol(values[i].c_str(), nullptr, 10);
    return counts;
}

std::map<std::string, long> unexpected_answers(const std::string &error_path)
{
    // "... Aborting call on unexpected message for Call-Id '...': while expecting
    // '180' (index 2), received 'SIP/2.0 480 Temporarily Unavailable\n<headers>\n'".
    // Other entries (a late answer for a call that has ended) abort nothing.
    static const std::string abort_mark = "Aborting call on unexpected message";
    static const std::string mark = "received 'SIP/2.0 ";
    std::map<std::string, long> answers;
    std::string text = read_file(error_path);
    for (std::size_t at = text.find(abort_mark); at != std::string::npos; at = text.find(abort_mark, at + 1)) {
        std::size_t next = text.find(abort_mark, at + 1);
        std::size_t start = text.find(mark, at);
        // A mark behind the next abort belongs to that entry. Without a next one, next is npos,
        // the largest value, and the test passes.
        if (start == std::string::npos || start > next)
            continue;
        start += mark.size();
        std::size_t eol = text.find_first_of("\r\n", start);
        std::string status = text.substr(start, eol - start);
        // Cut at the next abort, so that a later entry's Server header is not credited to this
        // answer.
        std::string message = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (message.find("\nServer: kamailio") != std::string::npos)
            status += " (kamailio)";
        answers[status]++;
    }
    return answers;
}
