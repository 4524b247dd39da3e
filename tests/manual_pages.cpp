// manual_pages.cpp - a manual page against the messages of a program.

#include "manual_pages.h"
#include "command.h"

#include <gtest/gtest.h>

// Checks message formats against a manual page by their literal text. rendered_page runs mandoc
// and flattens its output to single blanks, fixed_pieces cuts a format at its conversions, and
// expect_on_page looks for each piece in the flattened page. The page is passed in as text, so one
// rendering can serve many messages.
std::vector<std::string> fixed_pieces(const std::string &format, const char *trim)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < format.size(); i++) {
        if (format[i] == '%') {
            i = format.find_first_of("sdzulm", i + 1);
            if (i == std::string::npos)
                break;
            // The length letters z and l have one more letter behind them: for %zu, i moves on
            // from z to u.
            if (format[i] == 'z' || format[i] == 'l')
                i++;
            pieces.push_back(piece);
            piece.clear();
        } else if (format[i] == '\\' && i + 1 < format.size()) {
            piece += format[++i];
        } else {
            piece += format[i];
        }
    }
    pieces.push_back(piece);
    std::vector<std::string> kept;
    for (std::string &p : pieces) {
        std::size_t b = p.find_first_not_of(trim), e = p.find_last_not_of(trim);
        // With " :" as trim, "cannot open %s: %s" is cut into "cannot open ", ": " and ""; b is
        // npos for the last two, so only "cannot open" is kept.
        if (b != std::string::npos && e - b + 1 >= 3)
            kept.push_back(p.substr(b, e - b + 1));
    }
    return kept;
}

std::string rendered_page(const std::string &mandoc, const std::string &page)
{
    command_result r = run_command({mandoc, "-Tascii", "-Owidth=500", page});
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string plain;
    for (std::size_t i = 0; i < r.out.size(); i++) {
        // Drops the struck-over character with its backspace: N, backspace, N leaves a single N.
        if (i + 1 < r.out.size() && r.out[i + 1] == '\b') {
            i++;
            continue;
        }
        char c = r.out[i] == '\n' || r.out[i] == '\t' ? ' ' : r.out[i];
        if (c != ' ' || plain.empty() || plain.back() != ' ')
            plain += c;
    }
    return plain;
}

void expect_on_page(const std::string &page, const std::vector<page_message> &messages, const char *trim)
{
    for (const page_message &m : messages)
        for (const std::string &piece : fixed_pieces(m.format, trim))
            EXPECT_NE(page.find(piece), std::string::npos) << m.where << ": \"" << m.format << "\": \"" << piece
                                                          << "\" is not on the page";
}
