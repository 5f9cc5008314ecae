/*
 * Tests BlackList2, which loads a filter file in [Version], [Common], [File], [Directory] and [EA]
 * sections and answers path, size and attribute checks with FILTER_* codes. A parameterized table
 * runs every rule case against one list that is loaded once for the whole suite. Separate tests
 * cover limits set to zero, a load that fails after a good one, and the per-protocol lists that
 * start-up loads.
 */
#include "BlackList2.h"
#include "FilterMatch.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// [Common] rules apply to every path component, [File] rules only to the last component of a file
// path, and [Directory] rules to the components above it and to directory paths. The limits are
// 255 bytes per component, 1024 bytes per full path and 100 bytes per file.
const char* const kFilterText =
    "[Version]\n"
    "major = 1\n"
    "minor = 2\n"
    "[Common]\n"
    "black_char = \":\"\n"
    "black_prefix = \"._\"\n"
    "max_length = 255\n"
    "max_path = 1024\n"
    "[File]\n"
    "black_char = \"*\\xc3\\xa9\"\n"  // the asterisk and an accented e
    "black_ext = \"tmp\", \"swp\"\n"
    "black_name = \"Thumbs.db\"\n"
    "black_prefix = \"~\"\n"
    "max_size = 100\n"
    "[Directory]\n"
    "black_char = \"?\"\n"
    "black_name = \".git\"\n"
    "black_prefix = \"~\"\n"
    "[EA]\n"
    "black_ea_name = \"com.apple.quarantine\", \"local.secret\"\n";

enum class Check { kFile, kDirectory, kSize, kFullPath, kEa };

struct RuleCase {
    const char* name;
    Check check;
    std::string path;  // or attribute name
    uint64_t number;   // size or length
    int expected;
};

// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class BlackListRules : public ::testing::TestWithParam<RuleCase> {
protected:
    // Runs once before all table cases, so every case reads the same loaded list; a failed load
    // stops the suite here.
    static void SetUpTestSuite() {
        TestDir dir;
        ASSERT_EQ(black_list_.Load(dir.Write("filter", kFilterText)), 0);
    }
    static BlackList2 black_list_;
};

BlackList2 BlackListRules::black_list_;

// Attribute names are not checked through a BlackList2 method but by filter_test_ea on the list's
// filter.
int RunCheck(const BlackList2& list, const RuleCase& c) {
    switch (c.check) {
    case Check::kFile: return list.TestFilePath(c.path);
    case Check::kDirectory: return list.TestDirectoryPath(c.path);
    case Check::kSize: return list.TestFileSize(c.number);
    case Check::kFullPath: return list.TestFullPathSize(c.number);
    case Check::kEa: return filter_test_ea(list.GetFilter(), c.path);
    }
    // Only reached if an enumerator is added without a matching case in the switch.
    return 1;
}

TEST_P(BlackListRules, GiveExpectedCode) { EXPECT_EQ(RunCheck(black_list_, GetParam()), GetParam().expected); }

// These straddle max_length: 255 bytes is allowed and 256 is one over.
const std::string kName255(255, 'n');
const std::string kName256(256, 'n');

// Extensions are taken after the last dot and compared in any case, and a name that starts with a
// dot has no extension. Prefixes count only at the start of a component. A UTF-8 character rule
// matches the whole sequence, so a character that shares only its first byte with it passes. A
// 256-byte component is too long, while a 512-byte one, or a directory part of 4096 slashes, is a
// bad path. Size and path limits allow a value equal to the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, BlackListRules,
    ::testing::Values(
        RuleCase{"plain_file", Check::kFile, "/docs/report.txt", 0, FILTER_PASS},
        RuleCase{"ext_any_case", Check::kFile, "/a/b.TMP", 0, FILTER_BLACK_EXT},
        RuleCase{"leading_dot_is_no_ext", Check::kFile, "/a/.tmp", 0, FILTER_PASS},
        RuleCase{"last_dot_decides_ext", Check::kFile, "/a/b.tmp.txt", 0, FILTER_PASS},
        RuleCase{"file_prefix", Check::kFile, "/~lock.doc", 0, FILTER_BLACK_PREFIX},
        RuleCase{"prefix_only_at_start", Check::kFile, "/Thumbs~", 0, FILTER_PASS},
        RuleCase{"directory_prefix_above_file", Check::kFile, "/~dir/x.doc", 0, FILTER_BLACK_PREFIX},
        RuleCase{"directory_prefix", Check::kDirectory, "/~dir", 0, FILTER_BLACK_PREFIX},
        RuleCase{"file_name_any_case", Check::kFile, "/a/thumbs.DB", 0, FILTER_BLACK_NAME},
        RuleCase{"file_name_rule_not_for_dirs", Check::kDirectory, "/Thumbs.db", 0, FILTER_PASS},
        RuleCase{"directory_name_above_file", Check::kFile, "/src/.git/config", 0, FILTER_BLACK_NAME},
        RuleCase{"directory_name_any_case", Check::kDirectory, "/src/.GIT", 0, FILTER_BLACK_NAME},
        RuleCase{"common_char_in_name", Check::kFile, "/a:b", 0, FILTER_BLACK_CHAR},
        RuleCase{"common_char_in_directory", Check::kFile, "/x:y/b", 0, FILTER_BLACK_CHAR},
        RuleCase{"file_char", Check::kFile, "/a*b", 0, FILTER_BLACK_CHAR},
        RuleCase{"file_char_not_for_dirs", Check::kDirectory, "/a*b", 0, FILTER_PASS},
        RuleCase{"directory_char_above_file", Check::kFile, "/x?/f", 0, FILTER_BLACK_CHAR},
        RuleCase{"directory_char_not_in_file_name", Check::kFile, "/x?", 0, FILTER_PASS},
        RuleCase{"common_prefix", Check::kFile, "/._foo", 0, FILTER_BLACK_PREFIX},
        RuleCase{"common_prefix_directory", Check::kDirectory, "/a/._b/c", 0, FILTER_BLACK_PREFIX},
        RuleCase{"utf8_char_rule", Check::kFile, "/caf\xc3\xa9.txt", 0, FILTER_BLACK_CHAR},
        RuleCase{"utf8_char_sharing_first_byte", Check::kFile, "/\xc3\xa0 la carte", 0, FILTER_PASS},
        RuleCase{"name_at_max_length", Check::kFile, "/" + kName255, 0, FILTER_PASS},
        RuleCase{"name_over_max_length", Check::kFile, "/" + kName256, 0, FILTER_NAME_TOO_LONG},
        RuleCase{"component_over_max_length", Check::kFile, "/" + kName256 + "/f", 0, FILTER_NAME_TOO_LONG},
        RuleCase{"directory_over_max_length", Check::kDirectory, "/a/" + kName256, 0, FILTER_NAME_TOO_LONG},
        RuleCase{"name_too_long_to_examine", Check::kFile, "/" + std::string(512, 'n'), 0, FILTER_BAD_PATH},
        RuleCase{"directory_part_too_long", Check::kFile, std::string(4096, '/') + "f", 0, FILTER_BAD_PATH},
        RuleCase{"directory_path_too_long", Check::kDirectory, std::string(4096, '/'), 0, FILTER_BAD_PATH},
        RuleCase{"relative_file", Check::kFile, "a/b.txt", 0, FILTER_BAD_PATH},
        RuleCase{"relative_directory", Check::kDirectory, "a", 0, FILTER_BAD_PATH},
        RuleCase{"root_directory", Check::kDirectory, "/", 0, FILTER_PASS},
        RuleCase{"size_at_limit", Check::kSize, "", 100, FILTER_PASS},
        RuleCase{"size_over_limit", Check::kSize, "", 101, FILTER_FILE_TOO_LARGE},
        RuleCase{"size_huge", Check::kSize, "", UINT64_MAX, FILTER_FILE_TOO_LARGE},
        RuleCase{"path_at_limit", Check::kFullPath, "", 1024, FILTER_PASS},
        RuleCase{"path_over_limit", Check::kFullPath, "", 1025, FILTER_PATH_TOO_LONG},
        RuleCase{"ea_listed", Check::kEa, "local.secret", 0, FILTER_BLACK_EA_NAME},
        RuleCase{"ea_any_case", Check::kEa, "COM.apple.Quarantine", 0, FILTER_BLACK_EA_NAME},
        RuleCase{"ea_longer_name", Check::kEa, "local.secret2", 0, FILTER_PASS}));

// A zero limit means no limit. A 511-byte name passes once max_length is zero, so only the
// 512-byte case above is a bad path. A file with no [Version] section reports major version 0.
TEST(BlackList2, ZeroLimitsLimitNothing) {
    TestDir dir;
    BlackList2 list;
    ASSERT_EQ(list.Load(dir.Write("filter", "[Common]\nmax_length = 0\n[File]\nmax_size = 0\n")), 0);
    EXPECT_EQ(list.TestFileSize(UINT64_MAX), FILTER_PASS);
    EXPECT_EQ(list.TestFullPathSize(UINT64_MAX), FILTER_PASS);
    EXPECT_EQ(list.TestFilePath("/" + std::string(511, 'n')), FILTER_PASS);
    EXPECT_EQ(list.GetMajorVersion(), 0);
}

// A failed Load drops the rules of the earlier good load as well, so the list behaves as empty:
// unloaded, version 0, and every size passes.
TEST(BlackList2, FailedLoadLeavesItEmpty) {
    TestDir dir;
    BlackList2 list;
    ASSERT_EQ(list.Load(dir.Write("good", kFilterText)), 0);
    EXPECT_TRUE(list.IsLoaded());
    EXPECT_EQ(list.GetMinorVersion(), 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.Load(dir.Write("bad", "[File]\nmax_size = x\n")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parser: VALUE_NUMERIC_MISSING_VALUE at line 2\n");
    EXPECT_FALSE(list.IsLoaded());
    EXPECT_EQ(list.TestFileSize(1000), FILTER_PASS);
    EXPECT_EQ(list.GetMajorVersion(), 0);
    EXPECT_EQ(list.Load(dir / "absent"), -1);
}

// Start-up loads one filter per protocol generation from the same place.
TEST(BlackList2, LoadsOneFilterPerProtocol) {
    TestDir dir;
    std::string db = dir / "db";
    // FilterPath only appends text to the database path and does not resolve "..".
    ASSERT_EQ(BlackList2::FilterPath(db), db + "/../conf/filter");
    // Nothing is written at that path, so the load fails.
    EXPECT_EQ(BlackList2::LoadBlackList(BlackList2::Variant::kProtocol3, BlackList2::FilterPath(db)), -1);

    // Each protocol variant keeps its own static list: a 4-byte file is over the limit of 3 but at
    // the limit of 4.
    ASSERT_EQ(BlackList2::LoadBlackList(BlackList2::Variant::kProtocol3, dir.Write("v3", "[File]\nmax_size = 3\n")), 0);
    ASSERT_EQ(BlackList2::LoadBlackList(BlackList2::Variant::kProtocol4, dir.Write("v4", "[File]\nmax_size = 4\n")), 0);
    EXPECT_EQ(BlackList2::ForVariant(BlackList2::Variant::kProtocol3).TestFileSize(4), FILTER_FILE_TOO_LARGE);
    EXPECT_EQ(BlackList2::ForVariant(BlackList2::Variant::kProtocol4).TestFileSize(4), FILTER_PASS);
    EXPECT_TRUE(BlackList2::ForVariant(BlackList2::Variant::kProtocol4).IsLoaded());
}

}  // namespace
