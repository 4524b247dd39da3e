// manual_pages.h - whether a program's manual page lists every message it
// writes: the fixed text of each message format is on the rendered page.
#pragma once

#include <string>
#include <vector>

struct page_message {
    std::string where;    // file (and line), for the failure
    std::string format;   // as written in the source, escapes and all
};

// The fixed pieces of a format: the text between its conversions, an
// escape read as the character it stands for, without the characters of
// trim at either end, of three characters or more.
std::vector<std::string> fixed_pieces(const std::string &format, const char *trim);

// The page as a reader sees it, on one line: no overstrikes, single blanks.
std::string rendered_page(const std::string &mandoc, const std::string &page);

// Expects every fixed piece (trimmed of trim) of every message on the page.
void expect_on_page(const std::string &page, const std::vector<page_message> &messages, const char *trim);
