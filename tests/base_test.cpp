/*
 * Checks the JSON readers, the text shortener and the file reader against exact results, error
 * texts included. Most tests walk a table of cases, and some run the same text through both the
 * plain and the strict parser, which must agree. Inputs of 90,000 brackets or ten megabytes are
 * there to show that hostile sizes end in a short error instead of a crash or a huge message.
 */
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "fixture.h"

#include <gtest/gtest.h>

namespace {

// Writes open depth times, then inside, then close depth times: a depth of 2 with square brackets
// gives [[1]]. When open starts two containers, the real depth is twice the number passed.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& inside = "1")
{
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    text += inside;
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

} // namespace

TEST(JsonRead, nestingUpToTheLimitIsRead_oneLevelMoreIsRefused)
{
    const std::string too_deep = "JSON nested deeper than 64 levels";
    struct Case
    {
        const char* what;
        std::string text;
        bool ok;
    };
    // Arrays and objects count towards one limit: 33 repeats of an array holding an object make 66
    // levels, although neither kind alone passes 64. The wide case reaches 61 levels twice, side
    // by side, so it reads only if a closing bracket gives its level back.
    const std::vector<Case> cases = {
        {"arrays at the limit", nested(64, "[", "]"), true},
        {"arrays one over", nested(65, "[", "]"), false},
        {"objects at the limit", nested(64, "{\"a\":", "}"), true},
        {"objects one over", nested(65, "{\"a\":", "}"), false},
        {"mixed one over", nested(33, "[{\"k\":", "}]"), false},
        {"empty containers one over", nested(65, "[", "]", ""), false},
        {"90,000 deep", nested(90000, "[", "]"), false},
        {"90,000 deep, never closed", std::string(90000, '['), false},
        {"deep but wide is fine", "[" + nested(60, "[", "]") + "," + nested(60, "[", "]") + "]",
         true},
        {"brackets inside a string are text", "\"" + std::string(90000, '[') + "\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto* parse : {&parse_json, &parse_json_strict}) {
            auto r = (*parse)(c.text);
            EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
            // Refused texts that contain a quote are checked for failure alone, not for the
            // wording.
            if (!c.ok && c.text.find('"') == std::string::npos) {
                EXPECT_EQ(r.error(), too_deep);
            }
        }
    }
}

// Quotes and backslashes inside strings decide which brackets count; a text that fails before
// it gets too deep fails with the parser's own text; a wide object of objects reads whole.
TEST(JsonRead, theDepthIsCountedOutsideStrings_andAWideObjectOfObjectsReadsWhole)
{
    const std::string too_deep = "JSON nested deeper than 64 levels";
    struct Case
    {
        const char* what;
        std::string text;
        std::string error; // empty: read
    };
    // In the second case the string is one escaped backslash, so the quote after it closes the
    // string and the 64 arrays inside the outer one make 65 levels. In the third, the ten brackets
    // are text, and 63 arrays inside one make exactly 64.
    const std::vector<Case> cases = {
        {"an escaped quote keeps the string open", "\"\\\"" + std::string(90000, '[') + "\"", ""},
        {"an escaped backslash ends before the closing quote",
         "[\"\\\\\", " + nested(64, "[", "]") + "]", too_deep},
        {"closing brackets in a string close nothing",
         "[\"" + std::string(10, ']') + "\", " + nested(63, "[", "]") + "]", ""},
        {"a syntax error before the depth", "[x, " + std::string(90000, '['),
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
         "parsing value - invalid literal; last read: '[x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto* parse : {&parse_json, &parse_json_strict}) {
            auto r = (*parse)(c.text);
            EXPECT_EQ(r.ok(), c.error.empty()) << (r.ok() ? "" : r.error());
            if (!r.ok()) {
                EXPECT_EQ(r.error(), c.error);
            }
        }
    }

    // This text is never more than four levels deep, but it opens 40,000 inner objects, so a count
    // that failed to fall at each closing brace would soon pass the limit.
    std::string wide = "{\"documents\": {";
    for (int i = 0; i < 20000; ++i) {
        wide += (i ? ", \"" : "\"") + std::to_string(i) + ".md\": {\"hash\": \"h" +
                std::to_string(i) + "\", \"variables\": {}}";
    }
    wide += "}, \"version\": 1}";
    auto sorted = parse_sorted_json(wide);
    ASSERT_TRUE(sorted.ok()) << sorted.error();
    ASSERT_EQ(sorted.value()["documents"].size(), 20000u);
    EXPECT_EQ(sorted.value()["documents"]["19999.md"]["hash"], "h19999");
}

TEST(JsonRead, failuresAreShort_andStrictReadingRefusesRepeatedKeys)
{
    const std::string huge(10'000'000, 'z');
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Columns count from 1. In the first case seven characters come before the long run, so the
    // input ends at column 10,000,008; the quoted part keeps 40 characters, the opening quote and
    // 39 letters. In the NUL case the object takes 8 bytes, which puts the NUL at position 9.
    const std::vector<Case> cases = {
        {"unterminated ten-megabyte string", "{\"a\": \"" + huge,
         "[json.exception.parse_error.101] parse error at line 1, column 10000008: syntax error "
         "while parsing value - invalid string: missing closing quote; last read: '\"" +
             std::string(39, 'z') + "\u2026'"},
        {"invalid UTF-8 is repaired in the quote", "[\"\xff\"]",
         "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
         "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD'"},
        {"a NUL ending a complete value", std::string("{\"a\": 1}") + '\0' + "{\"more\": 2}",
         "a NUL byte at position 9 is not JSON"},
        {"trailing text", "{} x",
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
         "parsing value - invalid literal; last read: '{} x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_json(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
    }

    EXPECT_TRUE(parse_json(R"({"a": 1, "a": 2})").ok()) << "plain reading keeps the last";
    // The key b also occurs in the first object, but only its repeat within the object inside the
    // array is an error.
    auto repeated = parse_json_strict(R"({"a": {"b": 1, "c": 2}, "d": [{"b": 3, "b": 4}]})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error(), "duplicate field `b`");
    auto long_key = parse_json_strict("{\"" + huge + "\": 1, \"" + huge + "\": 2}");
    ASSERT_FALSE(long_key.ok());
    EXPECT_EQ(long_key.error(), "duplicate field `" + std::string(40, 'z') + "\u2026`");
    EXPECT_TRUE(parse_json_strict(R"({"a": {"b": 1}, "b": {"a": 2}})").ok())
        << "the same key in different objects";
}

TEST(TextHelpers, shortPrefix_cutsWholeCharacters_andMarksTheCut)
{
    struct Case
    {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts characters, not bytes: five two-byte letters cut to 3 keep six bytes. A
    // text of exactly the limit gets no ellipsis, and an invalid byte becomes the replacement
    // character even when nothing is cut.
    const std::vector<Case> cases = {
        {"short", 40, "short"},
        {"", 3, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd\u2026"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
        {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
        {"a\xff"
         "b",
         40,
         "a\xEF\xBF\xBD"
         "b"},
        {std::string(10'000'000, 'x'), 5, "xxxxx\u2026"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(short_prefix(c.text, c.max), c.expected) << c.text.substr(0, 20);
    }
}

TEST(ReadFile, givesTheExactBytes_orNothingForAMissingFileOrAFolder)
{
    const fs::path dir = testing_support::make_temp_dir("read");
    // The length is passed because the text holds a NUL, where a plain literal would end: 6 bytes
    // before it, the NUL, and 12 after it make 19.
    const std::string bytes("line\r\n\0after a NUL\n", 19);
    testing_support::write_file(dir / "bytes", bytes);
    testing_support::write_file(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "bytes"), bytes);
    // An empty file gives an empty string, which must stay distinct from the nothing given for a
    // missing one.
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_file(dir), std::nullopt);
}
