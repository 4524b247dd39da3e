// manual_test.cpp - ringwatch-mqtt(8) lists every message the program
// writes: the fixed text of each message in mqtt/*.cpp and in what it
// shares with ringwatch-sip (common/*.cpp) (what goes through
// mqtt_report, and the error and reason texts the messages are made of) is
// on the rendered page.

#include "command.h"
#include "manual_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#ifndef RINGWATCH_MQTT_TESTS_DIR
#error "RINGWATCH_MQTT_TESTS_DIR must name mqtt/tests in the source tree"
#endif

namespace {

// Whether a source line makes a message: a report, an error or fault text,
// the reason of a failure, or a text a settings or broker function returns
// (messages.cpp returns JSON, not messages).
bool message_line(const std::string &file, const std::string &line)
{
    for (const char *mark : {"mqtt_report(", "*error = ", "*fault = ", "failure = ", "file_error(error,"})
        if (line.find(mark) != std::string::npos)
            return true;
    bool returns_text = line.find("return \"") != std::string::npos || line.find("return std::string(") != std::string::npos;
    return returns_text && (file == "settings.cpp" || file == "broker.cpp" || file == "secret_file.cpp");
}

// The string literals of a line (and of the lines that continue its call).
std::vector<page_message> program_messages()
{
    std::vector<page_message> all;
    std::filesystem::path mqtt_dir = std::filesystem::path(RINGWATCH_MQTT_TESTS_DIR).parent_path();
    const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
    for (const std::filesystem::path &dir : {mqtt_dir, mqtt_dir.parent_path() / "common"}) {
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
    }
    return all;
}

TEST(manual, lists_every_message)
{
    std::string mandoc = "/usr/bin/mandoc";
    if (access(mandoc.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs mandoc (package mandoc) to render the page";
    std::string page = rendered_page(mandoc, std::string(RINGWATCH_MQTT_TESTS_DIR) + "/../../doc/ringwatch-mqtt.8");
    std::vector<page_message> messages = program_messages();
    ASSERT_GT(messages.size(), 30u);
    expect_on_page(page, messages, " :");
}

} // namespace
