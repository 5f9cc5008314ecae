/*
 * Tests the filter-file reader and writer: parse() turns a sectioned key/value text file into a
 * Filter record, filter_read() also applies the file's version rule, and
 * filter_write()/filter_print() produce the text form. Each test starts a record with filter_init,
 * writes input into a TestDir, and captures standard output and error around the call. Results are
 * checked by return code, by exact error text, and by comparing the record with an expected one,
 * both as printed text and through the field-wise equality operators below. A fuzz loop and the
 * error-name lookup cover inputs and codes outside the grammar table.
 */
#include "Filter.h"
#include "FilterParser.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// Version records are equal when both major and minor match; the gtest checks below rely on these
// free operators because the record types are compared whole.
bool operator==(const FilterVersionSection& a, const FilterVersionSection& b) {
    return a.major == b.major && a.minor == b.minor;
}
// Compares all four Common fields, with sets compared in order, so duplicates and ordering from
// the file matter.
bool operator==(const FilterCommonSection& a, const FilterCommonSection& b) {
    return a.black_char == b.black_char && a.black_prefix == b.black_prefix && a.max_length == b.max_length &&
           a.max_path == b.max_path;
}
bool operator==(const FilterFileSection& a, const FilterFileSection& b) {
    return a.black_char == b.black_char && a.black_ext == b.black_ext && a.black_name == b.black_name &&
           a.black_prefix == b.black_prefix && a.max_size == b.max_size;
}
bool operator==(const FilterDirectorySection& a, const FilterDirectorySection& b) {
    return a.black_char == b.black_char && a.black_name == b.black_name && a.black_prefix == b.black_prefix;
}
// Whole-record equality: the EA section is compared only through its black_ea_name set.
bool operator==(const Filter& a, const Filter& b) {
    return a.version == b.version && a.common == b.common && a.file == b.file && a.directory == b.directory &&
           a.ea.black_ea_name == b.ea.black_ea_name;
}

// Renders a record through filter_print into memory so two records can be compared as readable
// text. open_memstream sets buffer and size only on flush or close, so they are read after fclose,
// and the buffer is the caller's to free.
std::string Printed(const Filter& filter) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    filter_print(filter, stream);
    fclose(stream);
    // Built with an explicit size so bytes after an embedded NUL in printed values are kept.
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// One grammar case: the input text, the expected parse() code and stderr text, and a function that
// builds the expected record.
struct ParseCase {
    const char* name;
    std::string text;
    int result;                               // of parse()
    std::string error;                        // expected standard-error text
    // Applied to a record fresh from filter_init, so it sets only the fields the input changes.
    std::function<void(Filter&)> expect;      // fills the expected record
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string Error(const char* name, int line) {
    return std::string("parser: ") + name + " at line " + std::to_string(line) + "\n";
}

// Expectation for cases whose record stays as filter_init left it, or whose record is never
// compared.
void Nothing(Filter&) {}

class FilterParse : public ::testing::TestWithParam<ParseCase> {};

// Standard output is captured and dropped because undefined-key warnings go there. The record is
// compared only when parse() did not return PARSE_FAILED, so what a failed parse leaves behind is
// not checked here.
TEST_P(FilterParse, GivesRecordAndError) {
    const ParseCase& c = GetParam();
    TestDir dir;
    std::string path = dir.Write("filter", c.text);
    Filter filter;
    filter_init(filter);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int result = parse(filter, path);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.error);
    if (result != PARSE_FAILED) {
        Filter expected;
        filter_init(expected);
        c.expect(expected);
        // Text comparison first, so a mismatch shows a readable diff; the equality check then
        // compares every field.
        EXPECT_EQ(Printed(filter), Printed(expected));
        EXPECT_TRUE(filter == expected);
    }
}

// 32 characters is the longest section or key name accepted by length. "[" + 32 'S' + "]" passes
// the length check and fails as undefined, while 33 characters gives SECTION_TOO_LONG or
// KEY_TOO_LONG.
const std::string k32Name(32, 'S');
// 512 bytes is the longest string value accepted; the string_too_long case with 513 gives
// VALUE_TOO_LONG.
const std::string k512String(512, 's');

INSTANTIATE_TEST_SUITE_P(
    Grammar, FilterParse,
    ::testing::Values(
        ParseCase{"every_section",
                  "# filter\n[Version]\nmajor = 1\nminor = 0\n\n[Common]\nblack_char = \":\"\n"
                  "black_prefix = \"._\"\nmax_length = 255\nmax_path = 1024\n[File]\nblack_char = \"*\"\n"
                  "black_ext = \"tmp\", \"swp\"\nblack_name = \"Thumbs.db\"\nblack_prefix = \"~\"\n"
                  "max_size = 1073741824\n[Directory]\nblack_char = \"?\"\nblack_name = \".git\"\n"
                  "black_prefix = \"~\"\n[EA]\nblack_ea_name = \"com.apple.quarantine\"\n",
                  PARSE_OK, "",
                  [](Filter& f) {
                      f.version = {1, 0};
                      // Brace order follows the Common members: black_char, black_prefix set,
                      // max_length, max_path.
                      f.common = {":", {"._"}, 255, 1024};
                      // File order: black_char, black_ext, black_name, black_prefix, max_size. The
                      // two-item black_ext line shows a set value is a comma-separated list of
                      // quoted strings.
                      f.file = {"*", {"tmp", "swp"}, {"Thumbs.db"}, {"~"}, 1073741824};
                      // Directory order: black_char, black_name, black_prefix.
                      f.directory = {"?", {".git"}, {"~"}};
                      f.ea.black_ea_name = {"com.apple.quarantine"};
                  }},
        ParseCase{"continuation_line", "[File]\nblack_ext = \"tmp\",\n\"swp\"\n", PARSE_OK, "",
                  [](Filter& f) { f.file.black_ext = {"tmp", "swp"}; }},
        ParseCase{"continuation_past_comments_and_blanks",
                  "[File]\nblack_ext = \"a\" , # more below\n\n  # note\n\t\"b\",\"c\",\n \"d\"\nmax_size = 3\n",
                  PARSE_OK, "", [](Filter& f) {
                      // A trailing comma carries the set onto later lines. Blank lines and
                      // comment-only lines in between are skipped, and leading spaces or tabs
                      // before the next string are allowed.
                      f.file.black_ext = {"a", "b", "c", "d"};
                      f.file.max_size = 3;
                  }},
        ParseCase{"continuation_then_key", "[File]\nblack_ext = \"a\",\nmax_size = 1\n", PARSE_FAILED,
                  Error("LINE_NOT_EXPECTED", 3), Nothing},
        ParseCase{"continuation_then_section", "[File]\nblack_ext = \"a\",\n[EA]\n", PARSE_FAILED,
                  Error("LINE_NOT_EXPECTED", 3), Nothing},
        ParseCase{"continuation_open_at_end_of_file", "[File]\nblack_ext = \"a\",\n", PARSE_OK, "",
                  [](Filter& f) { f.file.black_ext = {"a"}; }},
        ParseCase{"repeated_sections_and_keys",
                  "[File]\nblack_ext = \"a\"\nblack_char = \"*\"\nmax_size = 5\n[Common]\nmax_path = 9\n"
                  "[File]\nblack_ext = \"b\", \"a\"\nblack_char = \"|\"\nmax_size = 6\n",
                  PARSE_OK, "", [](Filter& f) {
                      // Reopening a section continues it. Set keys append, keeping duplicates ("a"
                      // then "b", "a" gives three items), while scalar keys take the last value.
                      f.file.black_ext = {"a", "b", "a"};
                      f.file.black_char = "|";
                      f.file.max_size = 6;
                      f.common.max_path = 9;
                  }},
        ParseCase{"undefined_key_ignores_rest_of_line",
                  "[File]\nnew_rule = this is \"not parsed\" ,,, \x01\nmax_size = 4\n", PARSE_OK_WITH_UNDEFINED_KEYS,
                  "", [](Filter& f) { f.file.max_size = 4; }},
        ParseCase{"key_of_another_section_is_undefined", "[EA]\nmax_size = 4\n", PARSE_OK_WITH_UNDEFINED_KEYS, "",
                  Nothing},
        // Escapes.
        ParseCase{"hex_octal_tab_escapes", "[Common]\nblack_char = \"\\x41\\101\\t\"\n", PARSE_OK, "",
                  [](Filter& f) { f.common.black_char = "AA\t"; }},
        ParseCase{"letter_and_symbol_escapes",
                  "[Common]\nblack_char = \"\\a\\b\\f\\n\\r\\t\\v\\'\\\"\\\\\\?\\x4a\\x4B\\377\"\n", PARSE_OK, "",
                  [](Filter& f) { f.common.black_char = "\a\b\f\n\r\t\v'\"\\?JK\xff"; }},
        ParseCase{"unknown_escape", "[Common]\nblack_char = \"\\q\"\n", PARSE_FAILED,
                  Error("VALUE_STRING_ILLEGAL_CHARACTER", 2), Nothing},
        ParseCase{"short_hex_escape", "[Common]\nblack_char = \"\\x4\"\n", PARSE_FAILED,
                  Error("VALUE_STRING_ILLEGAL_CHARACTER", 2), Nothing},
        ParseCase{"octal_escape_above_377", "[Common]\nblack_char = \"\\400\"\n", PARSE_FAILED,
                  Error("VALUE_STRING_ILLEGAL_CHARACTER", 2), Nothing},
        ParseCase{"short_octal_escape", "[Common]\nblack_char = \"\\12\"\n", PARSE_FAILED,
                  Error("VALUE_STRING_ILLEGAL_CHARACTER", 2), Nothing},
        ParseCase{"escape_cut_by_end_of_file", "[Common]\nblack_char = \"ab\\", PARSE_FAILED,
                  Error("VALUE_STRING_ILLEGAL_CHARACTER", 2), Nothing},
        // Strings.
        ParseCase{"tab_typed_in_string", "[Common]\nblack_char = \"a\tb\"\n", PARSE_FAILED,
                  Error("VALUE_STRING_ILLEGAL_CHARACTER", 2), Nothing},
        ParseCase{"unterminated_string_last_line", "[Common]\nblack_char = \"abc", PARSE_FAILED,
                  Error("VALUE_STRING_MISSING_RIGHT_QUOTE", 2), Nothing},
        ParseCase{"empty_string", "[Common]\nblack_char = \"\"\n", PARSE_FAILED, Error("VALUE_STRING_EMPTY", 2),
                  Nothing},
        ParseCase{"unquoted_string", "[Common]\nblack_char = abc\n", PARSE_FAILED,
                  Error("VALUE_STRING_MISSING_LEFT_QUOTE", 2), Nothing},
        ParseCase{"longest_string", "[Common]\nblack_char = \"" + k512String + "\"\n", PARSE_OK, "",
                  [](Filter& f) { f.common.black_char = k512String; }},
        ParseCase{"string_too_long", "[Common]\nblack_char = \"" + k512String + "s\"\n", PARSE_FAILED,
                  Error("VALUE_TOO_LONG", 2), Nothing},
        ParseCase{"utf8_and_hash_inside_string", "[File]\nblack_name = \"caf\xc3\xa9#1\" # comment\n", PARSE_OK, "",
                  [](Filter& f) { f.file.black_name = {"caf\xc3\xa9#1"}; }},
        ParseCase{"text_after_string", "[Common]\nblack_char = \"a\" b\n", PARSE_FAILED, Error("LINE_NOT_ENDED", 2),
                  Nothing},
        ParseCase{"set_without_comma", "[File]\nblack_ext = \"a\" \"b\"\n", PARSE_FAILED,
                  Error("VALUE_SET_MISSING_SEPARATER", 2), Nothing},
        ParseCase{"set_with_double_comma", "[File]\nblack_ext = \"a\",,\"b\"\n", PARSE_FAILED,
                  Error("VALUE_STRING_MISSING_LEFT_QUOTE", 2), Nothing},
        // Numbers.
        ParseCase{"leading_zero", "[File]\nmax_size = 012\n", PARSE_FAILED, Error("VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
                  Nothing},
        ParseCase{"fraction_dropped", "[File]\nmax_size = 1.5\n[Common]\nmax_path = -7.9\n", PARSE_OK, "",
                  [](Filter& f) {
                      // The fraction is dropped toward zero: 1.5 becomes 1 and -7.9 becomes -7. A
                      // negative value is also accepted for max_path.
                      f.file.max_size = 1;
                      f.common.max_path = -7;
                  }},
        ParseCase{"point_without_fraction", "[File]\nmax_size = 1.\n", PARSE_FAILED,
                  Error("VALUE_NUMERIC_MISSING_FRACTIONAL_PART", 2), Nothing},
        ParseCase{"sign_alone", "[File]\nmax_size = -\n", PARSE_FAILED,
                  Error("VALUE_NUMERIC_MISSING_INTEGER_PART", 2), Nothing},
        ParseCase{"point_first", "[File]\nmax_size = .5\n", PARSE_FAILED,
                  Error("VALUE_NUMERIC_MISSING_INTEGER_PART", 2), Nothing},
        ParseCase{"not_a_number", "[File]\nmax_size = ten\n", PARSE_FAILED, Error("VALUE_NUMERIC_MISSING_VALUE", 2),
                  Nothing},
        ParseCase{"no_value", "[File]\nmax_size =\n", PARSE_FAILED, Error("VALUE_NUMERIC_MISSING_VALUE", 2), Nothing},
        ParseCase{"digits_then_letter", "[File]\nmax_size = 10k\n", PARSE_FAILED,
                  Error("VALUE_NUMERIC_ILLEGAL_SYNTAX", 2), Nothing},
        ParseCase{"two_numbers", "[File]\nmax_size = 1 2\n", PARSE_FAILED, Error("LINE_NOT_ENDED", 2), Nothing},
        ParseCase{"comment_after_number", "[Common]\nmax_path = 255# limit\nmax_length = +0\n", PARSE_OK, "",
                  [](Filter& f) { f.common.max_path = 255; }},
        ParseCase{"largest_64_bit", "[File]\nmax_size = 9223372036854775807\n", PARSE_OK, "",
                  [](Filter& f) { f.file.max_size = INT64_MAX; }},
        ParseCase{"beyond_64_bit", "[File]\nmax_size = 9223372036854775808\n", PARSE_FAILED,
                  Error("VALUE_TOO_LONG", 2), Nothing},
        ParseCase{"beyond_32_bit", "[Version]\nmajor = 4294967297\n", PARSE_FAILED, Error("VALUE_TOO_LONG", 2),
                  Nothing},
        ParseCase{"number_text_too_long", "[File]\nmax_size = 1." + std::string(510, '0') + "\n", PARSE_FAILED,
                  Error("VALUE_TOO_LONG", 2), Nothing},
        // Sections.
        ParseCase{"section_without_bracket", "[File\n", PARSE_FAILED, Error("SECTION_MISSING_RIGHT_BRACKET", 1),
                  Nothing},
        ParseCase{"comment_inside_brackets", "[File#]\n", PARSE_FAILED, Error("SECTION_MISSING_RIGHT_BRACKET", 1),
                  Nothing},
        ParseCase{"empty_section", "[]\n", PARSE_FAILED, Error("SECTION_MISSING_SECTION", 1), Nothing},
        ParseCase{"blank_in_section", "[Fi le]\n", PARSE_FAILED, Error("SECTION_ILLEGAL_CHARACTER", 1), Nothing},
        ParseCase{"section_too_long", "[" + k32Name + "S]\n", PARSE_FAILED, Error("SECTION_TOO_LONG", 1), Nothing},
        ParseCase{"unknown_section_of_32", "[" + k32Name + "]\n", PARSE_FAILED,
                  Error("SECTION_UNDEFINED_SECTION", 1), Nothing},
        ParseCase{"section_name_is_case_sensitive", "\n# c\n[file]\n", PARSE_FAILED,
                  Error("SECTION_UNDEFINED_SECTION", 3), Nothing},
        ParseCase{"text_after_section", "[File] x\n", PARSE_FAILED, Error("LINE_NOT_ENDED", 1), Nothing},
        ParseCase{"comment_after_section_crlf", "[File]  # files\r\nmax_size = 2\r\n", PARSE_OK, "",
                  [](Filter& f) { f.file.max_size = 2; }},
        // Keys and line kinds.
        ParseCase{"key_before_section", "# c\nmax_size = 1\n", PARSE_FAILED, Error("LINE_NOT_EXPECTED", 2), Nothing},
        ParseCase{"quote_before_section", "\"a\"\n", PARSE_FAILED, Error("LINE_NOT_EXPECTED", 1), Nothing},
        ParseCase{"quote_in_section", "[File]\n\"a\"\n", PARSE_FAILED, Error("KEY_MISSING_KEY", 2), Nothing},
        ParseCase{"equals_without_key", "[File]\n= 1\n", PARSE_FAILED, Error("KEY_MISSING_KEY", 2), Nothing},
        ParseCase{"key_without_equals", "[File]\nmax_size 1\n", PARSE_FAILED, Error("KEY_ILLEGAL_CHARACTER", 2),
                  Nothing},
        ParseCase{"key_too_long", "[File]\n" + k32Name + "k = 1\n", PARSE_FAILED, Error("KEY_TOO_LONG", 2), Nothing},
        // Line pieces: a line over 1024 bytes goes on as further lines.
        ParseCase{"header_in_second_piece", std::string(1030, ' ') + "[File]\nmax_size = 8\n", PARSE_OK, "",
                  [](Filter& f) { f.file.max_size = 8; }},
        ParseCase{"string_split_by_piece",
                  "[File]\n" + std::string(1000, ' ') + "black_name = \"" + std::string(30, 'n') + "\"\n",
                  PARSE_FAILED, Error("VALUE_STRING_MISSING_RIGHT_QUOTE", 2), Nothing},
        ParseCase{"binary_line", "[File]\n\x01\x02\xff\n", PARSE_FAILED, Error("KEY_MISSING_KEY", 2), Nothing},
        ParseCase{"nul_after_header", std::string("[File]\0junk\n", 12), PARSE_FAILED, Error("LINE_NOT_ENDED", 1),
                  Nothing},
        ParseCase{"empty_file", "", PARSE_OK, "", Nothing}));

// An unreadable file fails with PARSE_FAILED but writes nothing to stderr, unlike syntax errors,
// which always print a "parser:" line.
TEST(FilterParse, MissingFileFailsSilently) {
    TestDir dir;
    Filter filter;
    filter_init(filter);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(filter, dir / "absent"), PARSE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each unknown key produces one stdout warning naming it, in file order. Its value is not parsed,
// and the result is PARSE_OK_WITH_UNDEFINED_KEYS rather than a failure.
TEST(FilterParse, UndefinedKeyIsWarnedOnStandardOutput) {
    TestDir dir;
    Filter filter;
    filter_init(filter);
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(filter, dir.Write("filter", "[File]\nnew_key = 1\nother = \"x\"\n")), PARSE_OK_WITH_UNDEFINED_KEYS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning: unknown key (new_key)\nwarning: unknown key (other)\n");
}

// One filter_read case: input text and the expected result, 0 for accepted or -1 for rejected.
struct ReadCase {
    const char* name;
    std::string text;
    int result;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FilterRead : public ::testing::TestWithParam<ReadCase> {};

// Undefined keys are tolerated only from a 1.x file of minor version 1 or
// more; a failed read leaves nothing behind.
TEST_P(FilterRead, AcceptsByVersion) {
    const ReadCase& c = GetParam();
    TestDir dir;
    Filter filter;
    filter_init(filter);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = filter_read(filter, dir.Write("filter", c.text));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    Filter empty;
    filter_init(empty);
    // A rejected file must leave the record equal to a fresh filter_init record. Every accepted
    // case contains max_size = 100, so success is checked through that field.
    if (result != 0) {
        EXPECT_TRUE(filter == empty);
    } else {
        EXPECT_EQ(filter.file.max_size, 100);
    }
}

// Valid known content plus one unknown key, so acceptance depends only on the version rule.
const std::string kUnknownInFile = "[File]\nmax_size = 100\nfuture_rule = \"x\"\n";

// 1.0 and 2.0 reject the unknown key, while 1.1 and 1.3 accept it. A Version section after the
// unknown key still counts, so the decision is made after the whole file is parsed. A file with no
// version rejects it. A syntax error rejects the file even after valid values.
INSTANTIATE_TEST_SUITE_P(
    Versions, FilterRead,
    ::testing::Values(ReadCase{"known_keys_any_version", "[File]\nmax_size = 100\n", 0},
                      ReadCase{"v1_0_unknown_key", "[Version]\nmajor = 1\nminor = 0\n" + kUnknownInFile, -1},
                      ReadCase{"v1_1_unknown_key", "[Version]\nmajor = 1\nminor = 1\n" + kUnknownInFile, 0},
                      ReadCase{"v1_3_unknown_key", "[Version]\nmajor = 1\nminor = 3\n" + kUnknownInFile, 0},
                      ReadCase{"version_after_unknown_key", kUnknownInFile + "[Version]\nmajor = 1\nminor = 1\n", 0},
                      ReadCase{"v2_0_unknown_key", "[Version]\nmajor = 2\nminor = 0\n" + kUnknownInFile, -1},
                      ReadCase{"no_version_unknown_key", kUnknownInFile, -1},
                      ReadCase{"syntax_error_after_values", "[File]\nmax_size = 100\nblack_ext = \"a\" \"b\"\n", -1}));

// The canonical form prints sections in a fixed order, each followed by a blank line. Numeric keys
// are always printed, even at zero (max_path = 0). Empty string and set values are omitted (Common
// black_prefix, File black_char).
TEST(FilterWrite, PrintsCanonicalForm) {
    Filter filter;
    filter_init(filter);
    filter.version = {1, 1};
    filter.common.black_char = ":";
    filter.common.max_length = 255;
    filter.file.black_ext = {"tmp", "swp"};
    filter.file.max_size = 100;
    filter.directory.black_name = {".git"};
    filter.ea.black_ea_name = {"a\"b\\c\td\xc3\xa9"};
    // In strings, the double quote, backslash, tab and bytes of 0x80 and above are written as
    // two-digit hex escapes (\x22, \x5c, \x09, \xc3 \xa9), while printable ASCII is kept as is.
    EXPECT_EQ(Printed(filter),
              "[Version]\nmajor = 1\nminor = 1\n\n"
              "[Common]\nblack_char = \":\"\nmax_length = 255\nmax_path = 0\n\n"
              "[File]\nblack_ext = \"tmp\", \"swp\"\nmax_size = 100\n\n"
              "[Directory]\nblack_name = \".git\"\n\n"
              "[EA]\nblack_ea_name = \"a\\x22b\\x5cc\\x09d\\xc3\\xa9\"\n\n");
}

// Round trip through a file covers control bytes, quote, backslash, space, 0x7f and 0xff in a
// value, an embedded NUL, a negative max_length, duplicate set items and INT64_MAX.
TEST(FilterWrite, ReadsBackWhatItWrote) {
    TestDir dir;
    Filter filter;
    filter_init(filter);
    filter.version = {1, 2};
    // The explicit length 6 keeps every byte of the literal, including the 0xff at its end.
    filter.common = {std::string("\x01\"\\ \x7f\xff", 6), {"._", "~"}, -3, 4096};
    filter.file = {"*", {"tmp", "tmp"}, {"Thumbs.db"}, {"~$"}, INT64_MAX};
    filter.directory = {"?", {".git", "@eaDir"}, {"#"}};
    // Length 6 keeps the NUL and the "in" after it, which a plain literal conversion would cut
    // off.
    filter.ea.black_ea_name = {"com.apple.quarantine", std::string("nul\0in", 6)};
    ASSERT_EQ(filter_write(filter, dir / "filter"), 0);
    Filter back;
    filter_init(back);
    ASSERT_EQ(filter_read(back, dir / "filter"), 0);
    // On mismatch, the written file text is printed to show how the value was encoded.
    EXPECT_TRUE(back == filter) << ReadFileText(dir / "filter");
}

// The parent directory "missing" is never created, so opening the file fails and filter_write
// returns -1.
TEST(FilterWrite, UnwritablePathFails) {
    TestDir dir;
    Filter filter;
    filter_init(filter);
    EXPECT_EQ(filter_write(filter, dir / "missing/filter"), -1);
}

// Random damage to a valid file and plain random bytes: every input gets a
// result, and a rejected file leaves the record empty.
TEST(FilterFuzz, AnyBytesGiveAResult) {
    // The seed exercises continuation, octal and hex escapes, a trailing comment and a fractional
    // number, so edits land near those grammar paths.
    const std::string seed =
        "[Version]\nmajor = 1\nminor = 0\n[Common]\nblack_char = \":\\x41\\101\"\nmax_length = 255\n"
        "[File]\nblack_ext = \"tmp\",\n  \"swp\" # c\nmax_size = 1.5\n[EA]\nblack_ea_name = \"x\"\n";
    const std::string alphabet = "[]\"\\,#= \t\n\r0123x.-+_aZ\x00\x7f\xff";
    // A fixed seed makes all 3000 rounds repeatable, so the round number in a failure message
    // identifies the input.
    std::mt19937 rng(20240611);
    TestDir dir;
    std::string path = dir / "filter";
    Filter empty;
    filter_init(empty);
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // Every tenth round replaces the seed with 0 to 2047 random bytes.
        if (round % 10 == 0) {
            text.assign(rng() % 2048, '\0');
            for (char& c : text) c = static_cast<char>(rng());
        } else {
            // One to four edits per round: insert a character, overwrite one, erase 1 to 8 bytes,
            // or insert a run of up to 1499 copies. The long runs can push a line past the
            // 1024-byte piece size.
            for (int edits = 1 + rng() % 4; edits > 0; --edits) {
                // pos may equal the text size: insert then appends, overwrite is skipped, and
                // erase removes nothing.
                size_t pos = rng() % (text.size() + 1);
                char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 4) {
                case 0: text.insert(pos, 1, c); break;
                case 1: if (pos < text.size()) text[pos] = c; break;
                case 2: text.erase(pos, 1 + rng() % 8); break;
                default: text.insert(pos, std::string(rng() % 1500, c)); break;
                }
            }
        }
        WriteFileText(path, text);
        Filter filter;
        filter_init(filter);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = filter_read(filter, path);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // filter_read reduces every parse outcome to 0 or -1; any other value fails the round.
        ASSERT_TRUE(result == 0 || result == -1) << "round " << round;
        if (result != 0) {
            // A rejected input, however damaged, must leave the record as filter_init made it.
            ASSERT_TRUE(filter == empty) << "round " << round;
        }
    }
}

// Code 0 maps to "NO_ERROR" and error codes are negative. -26 is the last named code
// ("INTERNAL_ERROR"), so -27 and positive values fall through to "Unknown error".
TEST(FilterErrors, NamesAndUnknownCodes) {
    EXPECT_STREQ(get_parser_error_string(0), "NO_ERROR");
    EXPECT_STREQ(get_parser_error_string(PE_VALUE_SET_MISSING_SEPARATER), "VALUE_SET_MISSING_SEPARATER");
    EXPECT_STREQ(get_parser_error_string(-26), "INTERNAL_ERROR");
    EXPECT_STREQ(get_parser_error_string(-27), "Unknown error");
    EXPECT_STREQ(get_parser_error_string(1), "Unknown error");
}

}  // namespace
