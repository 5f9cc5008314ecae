/*
 * Tests InBlackList, a fixed built-in rule set for absolute paths. It returns 0 with no output for
 * an allowed entry, or 1 with a one-line reason on standard output. Each case creates its entry in
 * a fresh TestDir and captures both output streams. The table shows that a symlink or a 2 GiB file
 * is rejected for its attributes, and that a path missing from disk is reported on standard error
 * and then still judged by its name.
 */
#include "BuiltinBlackList.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace {

// Selects what Create puts at the case's path; kNothing leaves only its parent directories.
enum class Make { kNothing, kFile, kDirectory, kSymlink, kHugeFile };

struct BuiltinCase {
    const char* name;
    std::string relative;  // below the test folder
    Make make;
    int expected;
    std::string message;  // on standard output
};

void PrintTo(const BuiltinCase& c, std::ostream* os) { *os << c.name; }

constexpr off_t kTwoGiB = 2LL * 1024 * 1024 * 1024;

// Parent directories are made for every kind, so a nested path and a missing entry both sit in an
// existing folder.
void Create(const std::string& path, Make make) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (make) {
    case Make::kNothing: break;
    case Make::kFile: WriteFileText(path, "x"); break;
    case Make::kDirectory: std::filesystem::create_directory(path); break;
    // A failed ASSERT here returns only from Create, and the test goes on with a broken entry.
    case Make::kSymlink: ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0); break;
    case Make::kHugeFile:
        WriteFileText(path, "");
        ASSERT_EQ(truncate(path.c_str(), kTwoGiB), 0);  // sparse: no disk used
        break;
    }
}

class BuiltinRules : public ::testing::TestWithParam<BuiltinCase> {};

// The order matters: the entry must exist before InBlackList looks at it, and stdout and stderr
// are captured before the call.
TEST_P(BuiltinRules, RejectWithReason) {
    const BuiltinCase& c = GetParam();
    TestDir dir;
    std::string path = dir / c.relative;
    Create(path, c.make);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = InBlackList(path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    // Only an entry that cannot be queried is reported on standard error.
    EXPECT_EQ(err.find("Can not obtain file info for '" + path + "'") == 0, c.make == Make::kNothing) << err;
}

// Unlike BlackList2, ".swp" counts as an extension here. Names are compared in any case
// ("Desktop.INI"), and "Icon\r" keeps its carriage return. A rule on a directory component
// ("@attrDir", "d<x") rejects the file below it. Runs of slashes and a trailing slash still leave
// "f.tmp" as the name judged.
INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinRules,
    ::testing::Values(BuiltinCase{"plain_file", "docs/report.txt", Make::kFile, 0, ""},
                      BuiltinCase{"directory", "docs", Make::kDirectory, 0, ""},
                      BuiltinCase{"huge_file", "big.bin", Make::kHugeFile, 1, "bad attribute\n"},
                      BuiltinCase{"symlink", "link", Make::kSymlink, 1, "bad attribute\n"},
                      BuiltinCase{"ext_any_case", "a.TMP", Make::kFile, 1, "bad ext\n"},
                      BuiltinCase{"dot_name_is_ext", ".swp", Make::kFile, 1, "bad ext\n"},
                      BuiltinCase{"ext_not_last", "a.tmp.txt", Make::kFile, 0, ""},
                      BuiltinCase{"ds_store", "x/.DS_Store", Make::kFile, 1, "bad name\n"},
                      BuiltinCase{"icon_cr", "Icon\r", Make::kFile, 1, "bad name\n"},
                      BuiltinCase{"desktop_ini", "Desktop.INI", Make::kFile, 1, "bad name\n"},
                      BuiltinCase{"tilde_prefix", "~lock", Make::kFile, 1, "bad prefix\n"},
                      BuiltinCase{"tilde_not_prefix", "x/Thumbs~", Make::kFile, 0, ""},
                      BuiltinCase{"dot_underscore", "._x", Make::kFile, 1, "bad prefix\n"},
                      BuiltinCase{"char_in_name", "a|b", Make::kFile, 1, "bad char\n"},
                      BuiltinCase{"attr_dir", "@attrDir/f", Make::kFile, 1, "bad dir\n"},
                      BuiltinCase{"char_in_directory", "d<x/f", Make::kFile, 1, "bad char\n"},
                      BuiltinCase{"slash_runs", "d//e///f.tmp/", Make::kDirectory, 1, "bad ext\n"},
                      BuiltinCase{"missing_allowed_name", "gone/ok.txt", Make::kNothing, 0, ""},
                      BuiltinCase{"missing_bad_name", "gone/x.lnk", Make::kNothing, 1, "bad ext\n"}));

// A relative path is refused as a bad parameter, without any check of the file on disk.
TEST(BuiltinRules, RelativePathIsABadParameter) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(InBlackList("docs/report.txt"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bad parameter\n");
}

}  // namespace
