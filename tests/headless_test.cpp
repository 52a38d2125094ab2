// The JSON-lines host itself: how it starts, and how it takes lines it cannot use.
#include "fixture.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>

using namespace testing_support;

namespace {

// The signals a process ignores, from its /proc status.
unsigned long long ignored_signals(int pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no SigIgn line for " << pid;
    return 0;
}

} // namespace

// From the start, not from its first child: a reader that goes away must never kill the host.
TEST(HeadlessHost, ignoresSigpipeFromStartUp)
{
    Headless host(make_temp_dir("config"));
    ASSERT_EQ(host.call("get_preferences")["ok"], true);
    EXPECT_NE(ignored_signals(host.pid()) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(host.finish(), 0);
}

namespace {

std::string repeat(const std::string& piece, int times)
{
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The answers (lines with "ok") from index from on.
std::vector<TJson> answers_from(const Headless& host, std::size_t from)
{
    std::vector<TJson> out;
    for (std::size_t i = from; i < host.lines().size(); ++i) {
        const TJson& l = host.lines()[i];
        if (l.is_object() && l.contains("ok")) {
            out.push_back(l);
        }
    }
    return out;
}

} // namespace

TEST(HeadlessHost, deepLines_areAnsweredWithAnError_andTheHostKeepsServing)
{
    const fs::path dir = make_temp_dir("config");
    Headless host(dir);
    const std::string refused =
        R"({"id":null,"ok":false,"error":"invalid request: JSON nested deeper than 64 levels"})";
    struct Case
    {
        const char* what;
        std::string line;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"90,000 arrays in the id",
         R"({"id":)" + repeat("[", 90000) + repeat("]", 90000) + R"(,"command":"list_projects"})",
         refused},
        {"90,000 arrays in the arguments",
         R"({"id":"raw","command":"set_preferences","args":{"preferences":)" + repeat("[", 90000) +
             repeat("]", 90000) + "}}",
         refused},
        {"90,000 objects in the arguments",
         R"({"id":"raw","command":"set_preferences","args":)" + repeat(R"({"a":)", 90000) + "1" +
             repeat("}", 90000) + "}",
         refused},
        {"90,000 arrays never closed",
         R"({"id":"raw","command":"list_projects","args":)" + repeat("[", 90000), refused},
        {"one level past the limit",
         R"({"id":"raw","command":"set_preferences","args":{"preferences":)" + repeat("[", 63) +
             repeat("]", 63) + "}}",
         refused},
        {"at the limit: read, then refused as an argument",
         R"({"id":"raw","command":"set_preferences","args":{"preferences":)" + repeat("[", 62) +
             repeat("]", 62) + "}}",
         R"({"id":"raw","ok":false,"error":"invalid args `preferences` for command )"
         R"(`set_preferences`: invalid type: sequence, expected u64"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = host.lines().size();
        host.send_raw(c.line + "\n");
        TJson next = host.call("get_preferences");
        EXPECT_EQ(next["ok"], true) << next.dump();
        auto answers = answers_from(host, from);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].dump(), c.answer);
    }
    EXPECT_EQ(host.finish(), 0);
    EXPECT_FALSE(fs::exists(dir / "config.json")) << "no refusal saved anything";
}

// A refusal names the bad value by its first characters, never by all ten megabytes of it.
TEST(HeadlessHost, refusals_quoteOnlyAShortPrefixOfAHugeValue)
{
    Headless host(make_temp_dir("config"));
    const std::string huge(10'000'000, 'q');
    const std::string quoted = std::string(40, 'q') + "\u2026";
    struct Case
    {
        const char* what;
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"command name", R"({"id":"raw","command":")" + huge + R"("})",
         "unknown command: " + quoted},
        {"sync mode",
         R"({"id":"raw","command":"set_project_sync","args":{"id":"a","syncMode":")" + huge +
             R"(","debounceMs":1}})",
         "invalid args `syncMode` for command `set_project_sync`: unknown variant `" + quoted +
             "`, expected `auto` or `manual`"},
        {"integer given as text",
         R"({"id":"raw","command":"set_project_sync","args":{"id":"a","syncMode":"auto",)"
         R"("debounceMs":")" +
             huge + R"("}})",
         "invalid args `debounceMs` for command `set_project_sync`: invalid type: string \"" +
             quoted + "\", expected u64"},
        {"unterminated string", R"({"id":"raw","command":")" + huge,
         "invalid request: [json.exception.parse_error.101] parse error at line 1, column "
         "10000024: syntax error while parsing value - invalid string: missing closing quote; "
         "last read: '\"" +
             std::string(39, 'q') + "\u2026'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = host.lines().size();
        host.send_raw(c.line + "\n");
        ASSERT_EQ(host.call("get_preferences")["ok"], true);
        auto answers = answers_from(host, from);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0]["ok"], false);
        EXPECT_EQ(answers[0]["error"], c.error);
    }
    EXPECT_EQ(host.finish(), 0);
}
