/*
 * Checks ConfWriter against Config's reader: each table case formats one key and value with
 * FormatLine, and every line it accepts is written to a file and read back by Config, which must
 * give exactly that one entry. A value holding a double quote is wrapped in apostrophes, and one
 * holding both quote kinds is written bare only if it has no blank and does not start with a
 * quote. Tabs, newlines, blanks in keys and tokens over kMaxTokenLength are refused. The Write
 * tests cover sorted output, the file mode, a refused entry and a folder that does not exist.
 */
#include "ConfWriter.h"
#include "Config.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using upgrade::ConfWriter;

struct LineCase {
    const char* name;
    std::string key;
    std::string value;
    ConfWriter::Result result;
    std::string line;  // expected when result is OK
};

// gtest prints a failing case by its name instead of dumping its fields, which keeps the long
// values out of the output.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConfWriterLine : public ::testing::TestWithParam<LineCase> {};

// Every accepted line must come back from the reader as it went in; every
// refused one is one that would not.
TEST_P(ConfWriterLine, WritesWhatTheReaderGivesBack) {
    const LineCase& c = GetParam();
    std::string line;
    ASSERT_EQ(ConfWriter::FormatLine(c.key, c.value, line), c.result);
    // Refused cases have no line to compare, so their expected line is left empty.
    if (c.result != ConfWriter::OK) return;
    EXPECT_EQ(line, c.line);

    TestDir dir;
    Config config;
    ASSERT_EQ(config.read(dir.Write("c.conf", line).c_str()), 0);
    EXPECT_EQ(config.entries(), (std::map<std::string, std::string>{{c.key, c.value}}));
}

// kMaxValue is exactly the longest token accepted; kLongValue is one byte more and gives TOO_LONG.
const std::string kMaxValue(ConfWriter::kMaxTokenLength, 'v');
const std::string kLongValue(ConfWriter::kMaxTokenLength + 1, 'v');

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfWriterLine,
    ::testing::Values(
        LineCase{"plain", "user", "alice", ConfWriter::OK, "user=\"alice\"\n"},
        LineCase{"empty", "ProxySrvIP", "", ConfWriter::OK, "ProxySrvIP=\"\"\n"},
        LineCase{"blank_and_hash", "watch", "/a b/#c", ConfWriter::OK, "watch=\"/a b/#c\"\n"},
        LineCase{"double_quote_uses_apostrophes", "client", "Bob \"B\"", ConfWriter::OK,
                 "client='Bob \"B\"'\n"},
        LineCase{"both_quotes_unquoted", "client", "it's\"x", ConfWriter::OK, "client=it's\"x\n"},
        LineCase{"longest_value", "watch", kMaxValue, ConfWriter::OK, "watch=\"" + kMaxValue + "\"\n"},
        LineCase{"value_too_long", "watch", kLongValue, ConfWriter::TOO_LONG, ""},
        LineCase{"key_too_long", std::string(ConfWriter::kMaxTokenLength + 1, 'k'), "1",
                 ConfWriter::TOO_LONG, ""},
        LineCase{"both_quotes_and_blank", "conf_loc", "/it's \"x\"", ConfWriter::NOT_REPRESENTABLE, ""},
        LineCase{"both_quotes_leading_quote", "client", "'a\"b", ConfWriter::NOT_REPRESENTABLE, ""},
        LineCase{"tab", "watch", "/a\tb", ConfWriter::NOT_REPRESENTABLE, ""},
        LineCase{"newline", "watch", "/a\nb=1", ConfWriter::NOT_REPRESENTABLE, ""},
        LineCase{"key_with_blank", "a b", "1", ConfWriter::NOT_REPRESENTABLE, ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(ConfWriter, WritesKeysInByteOrder) {
    TestDir dir;
    const std::string path = dir / "client.conf.new";
    // std::map orders keys by byte value, so 'UseSSL' with its uppercase U comes before 'port' and
    // 'user' in the written file.
    const std::map<std::string, std::string> entries = {{"user", "u"}, {"UseSSL", "false"}, {"port", "1"}};
    std::string bad_key;
    ASSERT_EQ(ConfWriter::Write(path, entries, bad_key), ConfWriter::OK);
    EXPECT_EQ(ReadFileText(path), "UseSSL=\"false\"\nport=\"1\"\nuser=\"u\"\n");

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, ConfWriter::kFileMode);
}

TEST(ConfWriter, BadEntryLeavesExistingFileAlone) {
    TestDir dir;
    // The first entry is valid and the second holds a tab, yet the old file text survives and
    // bad_key names only the refused key.
    const std::string path = dir.Write("client.conf.new", "kept=\"1\"\n");
    std::string bad_key;
    EXPECT_EQ(ConfWriter::Write(path, {{"a", "1"}, {"watch", "/x\ty"}}, bad_key),
              ConfWriter::NOT_REPRESENTABLE);
    EXPECT_EQ(bad_key, "watch");
    EXPECT_EQ(ReadFileText(path), "kept=\"1\"\n");
}

// The parent folder does not exist, so the file cannot be created and Write reports WRITE_FAILED.
TEST(ConfWriter, UncreatableFileIsReported) {
    TestDir dir;
    std::string bad_key;
    EXPECT_EQ(ConfWriter::Write(dir / "missing/client.conf.new", {{"a", "1"}}, bad_key),
              ConfWriter::WRITE_FAILED);
}

}  // namespace
