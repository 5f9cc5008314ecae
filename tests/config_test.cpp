/*
 * Tests Config's file grammar through a table: each case writes a text, reads it and compares both
 * read's result and the entries left in the map. A file with any error gives -1 and adds no entry,
 * not even from valid lines before the error. The other tests cover a missing or null path, that
 * read adds to entries already set, that a line longer than the buffer is parsed in pieces, and
 * how get_int parses a leading number.
 */
#include "Config.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct GrammarCase {
    const char* name;
    std::string text;
    int result;
    std::map<std::string, std::string> entries;
};

void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class ConfigGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(ConfigGrammar, ParsesAsDefined) {
    const GrammarCase& c = GetParam();
    TestDir dir;
    std::string path = dir.Write("client.conf", c.text);
    Config config;
    EXPECT_EQ(config.read(path.c_str()), c.result);
    EXPECT_EQ(config.entries(), c.entries);
}

// 1024 bytes is one past the longest token accepted: kMaxToken of 1023 passes as a value, while
// kLongToken fails both as a key and as a value.
const std::string kLongToken(1024, 'k');
const std::string kMaxToken(1023, 'v');

// The cases show that '#' inside an unquoted value is kept, while after a blank or directly after
// a key it starts a comment, and that quotes allow blanks but not tabs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigGrammar,
    ::testing::Values(
        GrammarCase{"plain", "port=7690\n", 0, {{"port", "7690"}}},
        GrammarCase{"quoted_with_blank_and_comment",
                    "port = 7690\n  watch =  \"/home/a b/sync\"   # the folder\n", 0,
                    {{"port", "7690"}, {"watch", "/home/a b/sync"}}},
        GrammarCase{"single_quotes_hold_double", "v='say \"hi\" # not a comment'\n", 0,
                    {{"v", "say \"hi\" # not a comment"}}},
        GrammarCase{"empty_unquoted_value_rejects_file", "port=1\nuser=\n", -1, {}},
        GrammarCase{"empty_quoted_value", "user=\"\"\n", 0, {{"user", ""}}},
        GrammarCase{"missing_equals", "port 7690\n", -1, {}},
        GrammarCase{"key_then_comment_ignored", "port#x\nuser=a\n", 0, {{"user", "a"}}},
        GrammarCase{"comment_and_blank_lines", "# c\n\n   \nuser=a # tail\n", 0, {{"user", "a"}}},
        GrammarCase{"later_key_wins", "user=a\nuser=b\n", 0, {{"user", "b"}}},
        GrammarCase{"unterminated_quote", "watch=\"/a\n", -1, {}},
        GrammarCase{"tab_inside_quotes", "watch=\"/a\tb\"\n", -1, {}},
        GrammarCase{"garbage_after_value", "port=1 2\n", -1, {}},
        GrammarCase{"garbage_after_quote", "watch=\"a\"b\n", -1, {}},
        GrammarCase{"hash_inside_unquoted_value", "v=a#b\n", 0, {{"v", "a#b"}}},
        GrammarCase{"crlf_line", "port=1\r\n", 0, {{"port", "1"}}},
        GrammarCase{"no_final_newline", "port=1", 0, {{"port", "1"}}},
        GrammarCase{"utf8_value", "watch=/h\xc3\xa9/x\n", 0, {{"watch", "/h\xc3\xa9/x"}}},
        GrammarCase{"binary_bytes", "\x01\x02\xff=\n", -1, {}},
        GrammarCase{"longest_value", "v=" + kMaxToken + "\n", 0, {{"v", kMaxToken}}},
        GrammarCase{"value_too_long", "v=" + kLongToken + "\n", -1, {}},
        GrammarCase{"key_too_long", kLongToken + "=1\n", -1, {}},
        GrammarCase{"key_too_long_before_comment", kLongToken + "#\n", -1, {}}),
    [](const ::testing::TestParamInfo<GrammarCase>& info) { return info.param.name; });

TEST(Config, MissingFileLeavesMapUnchanged) {
    Config config;
    config["kept"] = "1";
    // Neither a missing file nor a null path clears what the map already held.
    EXPECT_EQ(config.read("/nonexistent/client.conf"), -1);
    EXPECT_EQ(config.read(nullptr), -1);
    EXPECT_EQ(config["kept"], "1");
}

TEST(Config, ReadAddsToExistingEntries) {
    TestDir dir;
    Config config;
    config["old"] = "1";
    ASSERT_EQ(config.read(dir.Write("c", "new=2\n").c_str()), 0);
    EXPECT_EQ(config.entries().size(), 2u);
}

TEST(Config, OverlongLineIsParsedInPieces) {
    // The tail of a line past the buffer is a line of its own; here it is a
    // valid entry, so both the head and the tail are taken.
    TestDir dir;
    // head is kLineBufferSize - 1 bytes, 'a=1' plus blanks, so 'b=2' lies past one buffer's read
    // and is parsed as a line of its own.
    std::string head = "a=1" + std::string(Config::kLineBufferSize - 1 - 3, ' ');
    Config config;
    ASSERT_EQ(config.read(dir.Write("c", head + "b=2\n").c_str()), 0);
    EXPECT_EQ(config["a"], "1");
    EXPECT_EQ(config["b"], "2");
}

TEST(Config, GetIntReadsLeadingNumber) {
    struct {
        const char* text;
        int value;
    } cases[] = {{"7690", 7690}, {"  42abc", 42}, {"abc", 0}, {"-3", -3}, {"99999999999", INT_MAX}};
    for (const auto& c : cases) {
        Config config;
        config["k"] = c.text;
        EXPECT_EQ(config.get_int("k"), c.value) << c.text;
    }
    Config empty;
    // A missing key reads as 0, the same as a value with no leading number.
    EXPECT_EQ(empty.get_int("missing"), 0);
}

}  // namespace
