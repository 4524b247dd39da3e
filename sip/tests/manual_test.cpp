// manual_test.cpp - ringwatch-sip(8) lists every message the program
// writes, as it writes it: the fixed text of each feed_report and
// fprintf(stderr) in sip/*.cpp (and of registered mode's state messages)
// is on the rendered page.

#include "command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef RINGWATCH_SIP_TESTS_DIR
#error "RINGWATCH_SIP_TESTS_DIR must name sip/tests in the source tree"
#endif

namespace {

struct message {
    std::string where;   // file name, for the failure
    std::string format;
};

// The string literals (adjacent ones joined) after each "call" in text.
std::vector<std::string> formats_after(const std::string &text, const std::string &call)
{
    std::vector<std::string> found;
    for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
        std::size_t p = text.find_first_of("\";", at);
        std::string format;
        while (p != std::string::npos && text[p] == '"') {
            std::size_t end = p + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            format += text.substr(p + 1, end - p - 1);
            p = text.find_first_not_of(" \t\n", end + 1);
        }
        if (!format.empty())
            found.push_back(format);
    }
    return found;
}

std::vector<message> program_messages()
{
    std::vector<message> all;
    std::filesystem::path sip_dir = std::filesystem::path(RINGWATCH_SIP_TESTS_DIR).parent_path();
    for (const auto &entry : std::filesystem::directory_iterator(sip_dir)) {
        if (entry.path().extension() != ".cpp" || entry.path().filename() == "report.cpp")
            continue;
        std::string text = read_text(entry.path());
        // registered mode builds its state messages as strings, and what
        // a TLS handshake found wrong
        for (const char *call : {"feed_report(", "fprintf(stderr,", "log_state(", "registration_failed(", "say(",
                                 "note_failure("}) {
            for (const std::string &f : formats_after(text, call))
                all.push_back({entry.path().filename(), f});
        }
    }
    return all;
}

// The fixed pieces of a format: the text between its conversions, without
// the program's prefix and the line end.
std::vector<std::string> fixed_pieces(std::string format)
{
    const std::string prefix = "ringwatch-sip: ";
    if (format.compare(0, prefix.size(), prefix) == 0)
        format.erase(0, prefix.size());
    if (format.size() >= 2 && format.compare(format.size() - 2, 2, "\\n") == 0)
        format.erase(format.size() - 2);
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < format.size(); i++) {
        if (format[i] == '%') {
            i = format.find_first_of("sdzulm", i + 1);
            if (i == std::string::npos)
                break;
            if (format[i] == 'z' || format[i] == 'l')
                i++;
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += format[i];
        }
    }
    pieces.push_back(piece);
    std::vector<std::string> kept;
    for (std::string &p : pieces) {
        std::size_t b = p.find_first_not_of(' '), e = p.find_last_not_of(' ');
        if (b != std::string::npos && e - b + 1 >= 3)
            kept.push_back(p.substr(b, e - b + 1));
    }
    return kept;
}

// The page as a reader sees it, on one line: no overstrikes, single blanks.
std::string rendered_page(const std::string &mandoc)
{
    std::string page = std::string(RINGWATCH_SIP_TESTS_DIR) + "/../../doc/ringwatch-sip.8";
    command_result r = run_command({mandoc, "-Tascii", "-Owidth=500", page});
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string plain;
    for (std::size_t i = 0; i < r.out.size(); i++) {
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

TEST(Manual, ListsEveryMessage)
{
    std::string mandoc = "/usr/bin/mandoc";
    if (access(mandoc.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs mandoc (package mandoc) to render the page";
    std::string page = rendered_page(mandoc);
    std::vector<message> messages = program_messages();
    ASSERT_GT(messages.size(), 20u);
    for (const message &m : messages)
        for (const std::string &piece : fixed_pieces(m.format))
            EXPECT_NE(page.find(piece), std::string::npos) << m.where << ": \"" << m.format << "\": \"" << piece
                                                          << "\" is not on the page";
}

} // namespace
