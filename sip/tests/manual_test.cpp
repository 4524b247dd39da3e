// manual_test.cpp - ringwatch-sip(8) lists every message the program
// writes, as it writes it: the fixed text of each feed_report and
// fprintf(stderr) in sip/*.cpp and in what it shares with ringwatch-mqtt
// (common/*.cpp), and of registered mode's state messages, is on the
// rendered page.

#include "command.h"
#include "manual_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef RINGWATCH_SIP_TESTS_DIR
#error "RINGWATCH_SIP_TESTS_DIR must name sip/tests in the source tree"
#endif

namespace {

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

std::vector<page_message> program_messages()
{
    std::vector<page_message> all;
    std::filesystem::path sip_dir = std::filesystem::path(RINGWATCH_SIP_TESTS_DIR).parent_path();
    for (const std::filesystem::path &dir : {sip_dir, sip_dir.parent_path() / "common"}) {
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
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
    }
    return all;
}

// A format without the program's prefix and the line end.
std::string message_text(std::string format)
{
    const std::string prefix = "ringwatch-sip: ";
    if (format.compare(0, prefix.size(), prefix) == 0)
        format.erase(0, prefix.size());
    if (format.size() >= 2 && format.compare(format.size() - 2, 2, "\\n") == 0)
        format.erase(format.size() - 2);
    return format;
}

TEST(Manual, ListsEveryMessage)
{
    std::string mandoc = "/usr/bin/mandoc";
    if (access(mandoc.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs mandoc (package mandoc) to render the page";
    std::string page = rendered_page(mandoc, std::string(RINGWATCH_SIP_TESTS_DIR) + "/../../doc/ringwatch-sip.8");
    std::vector<page_message> messages = program_messages();
    ASSERT_GT(messages.size(), 20u);
    for (page_message &m : messages)
        m.format = message_text(m.format);
    expect_on_page(page, messages, " ");
}

} // namespace
