// manual_test.cpp - ringwatch-mqtt(8) lists every message the program
// writes: the fixed text of each message in mqtt/*.cpp (what goes through
// mqtt_report, and the error and reason texts the messages are made of) is
// on the rendered page.

#include "command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#ifndef RINGWATCH_MQTT_TESTS_DIR
#error "RINGWATCH_MQTT_TESTS_DIR must name mqtt/tests in the source tree"
#endif

namespace {

struct message {
    std::string where;   // file and line, for the failure
    std::string format;
};

// Whether a source line makes a message: a report, an error or fault text,
// the reason of a failure, or a text a settings or broker function returns
// (messages.cpp returns JSON, not messages).
bool message_line(const std::string &file, const std::string &line)
{
    for (const char *mark : {"mqtt_report(", "*error = ", "*fault = ", "failure = ", "file_error(error,"})
        if (line.find(mark) != std::string::npos)
            return true;
    bool returns_text = line.find("return \"") != std::string::npos || line.find("return std::string(") != std::string::npos;
    return returns_text && (file == "settings.cpp" || file == "broker.cpp");
}

// The string literals of a line (and of the lines that continue its call).
std::vector<message> program_messages()
{
    std::vector<message> all;
    std::filesystem::path dir = std::filesystem::path(RINGWATCH_MQTT_TESTS_DIR).parent_path();
    const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string file = entry.path().filename();
        if (entry.path().extension() != ".cpp" || file == "report.cpp")
            continue;
        std::istringstream text(read_text(entry.path()));
        std::string line;
        int lineno = 0;
        bool in_call = false;
        while (std::getline(text, line)) {
            lineno++;
            if (!in_call && !message_line(file, line))
                continue;
            for (std::sregex_iterator m(line.begin(), line.end(), literal), end; m != end; ++m)
                all.push_back({file + ":" + std::to_string(lineno), (*m)[1]});
            in_call = line.find(';') == std::string::npos;
        }
    }
    return all;
}

// The fixed pieces of a format: the text between its conversions, of three
// characters or more.
std::vector<std::string> fixed_pieces(const std::string &format)
{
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
        } else if (format[i] == '\\' && i + 1 < format.size()) {
            piece += format[++i];
        } else {
            piece += format[i];
        }
    }
    pieces.push_back(piece);
    std::vector<std::string> kept;
    for (std::string &p : pieces) {
        std::size_t b = p.find_first_not_of(" :"), e = p.find_last_not_of(" :");
        if (b != std::string::npos && e - b + 1 >= 3)
            kept.push_back(p.substr(b, e - b + 1));
    }
    return kept;
}

// The page as a reader sees it, on one line: no overstrikes, single blanks.
std::string rendered_page(const std::string &mandoc)
{
    std::string page = std::string(RINGWATCH_MQTT_TESTS_DIR) + "/../../doc/ringwatch-mqtt.8";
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

TEST(manual, lists_every_message)
{
    std::string mandoc = "/usr/bin/mandoc";
    if (access(mandoc.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs mandoc (package mandoc) to render the page";
    std::string page = rendered_page(mandoc);
    std::vector<message> messages = program_messages();
    ASSERT_GT(messages.size(), 30u);
    for (const message &m : messages)
        for (const std::string &piece : fixed_pieces(m.format))
            EXPECT_NE(page.find(piece), std::string::npos) << m.where << ": \"" << m.format << "\": \"" << piece
                                                          << "\" is not on the page";
}

} // namespace
