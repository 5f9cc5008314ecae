/*
 * Checks that SignMgr::initialize creates the signature folder with any missing parents and keeps
 * existing content, and that removeSignature deletes only a regular file lying directly in that
 * folder. Each removal case builds its fixture below a fresh test folder and calls removeSignature
 * on the path it returns. The test then checks the result, whether the path still exists, that the
 * file outside the folder is untouched, and that every refusal logs "left in place".
 */
#include "LogCapture.h"
#include "SignMgr.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    // lstat, so a symbolic link counts as existing by itself, whether or not its target exists.
    return lstat(path.c_str(), &st) == 0;
}

TEST(SignMgr, InitializeCreatesTheFolderAndKeepsAnExistingOne) {
    TestDir dir;
    const std::string folder = dir / "db/nested/sign";
    EXPECT_EQ(SignMgr::initialize(folder), 0);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A second initialize on a folder that already exists returns 0 and keeps the files already in
    // it.
    const std::string kept = dir.Write("db/nested/sign/abcdef", "signature");
    EXPECT_EQ(SignMgr::initialize(folder), 0);
    EXPECT_EQ(ReadFileText(kept), "signature");
}

// result is removeSignature's return, which is 0 also for a missing file and an empty path;
// deleted is true only where the file must be gone afterwards.
struct RemoveCase {
    const char* name;
    // Prepares the fixture below `root` (signature folder root + "/sign")
    // and returns the path handed to removeSignature.
    std::function<std::string(const TestDir&)> make;
    int result;
    bool deleted;
};

class SignMgrRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(SignMgrRemove, DeletesOnlyRegularFilesInsideTheFolder) {
    const RemoveCase& c = GetParam();
    TestDir dir;
    // initialize and removeSignature are both static, so the folder set here is the one each
    // case's path is checked against.
    SignMgr::initialize(dir / "sign");
    const std::string victim = dir.Write("victim", "keep me");
    const std::string path = c.make(dir);
    const bool existed = Exists(path);

    LogCapture log;
    EXPECT_EQ(SignMgr::removeSignature(path), c.result);
    // A path that did not exist must still not exist; one that did must survive unless the case
    // expects deletion.
    EXPECT_EQ(Exists(path), existed && !c.deleted);
    EXPECT_EQ(ReadFileText(victim), "keep me");
    // A refusal is never silent.
    EXPECT_EQ(log.text().find("left in place") != std::string::npos, c.result != 0) << log.text();
}

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SignMgrRemove,
    ::testing::Values(
        RemoveCase{"regular_file_inside", [](const TestDir& d) { return d.Write("sign/Ab12Cd", "s"); }, 0, true},
        RemoveCase{"missing_file_inside", [](const TestDir& d) { return d / "sign/gone00"; }, 0, false},
        RemoveCase{"empty_path", [](const TestDir&) { return std::string(); }, 0, false},
        RemoveCase{"file_outside", [](const TestDir& d) { return d / "victim"; }, -1, false},
        RemoveCase{"dot_dot_escape", [](const TestDir& d) { return d / "sign/../victim"; }, -1, false},
        RemoveCase{"relative_path", [](const TestDir&) { return std::string("sign/x"); }, -1, false},
        RemoveCase{"the_folder_itself", [](const TestDir& d) { return d / "sign"; }, -1, false},
        RemoveCase{"directory_inside",
                   [](const TestDir& d) {
                       // A directory inside the folder is refused even though it sits directly in
                       // it.
                       mkdir((d / "sign/sub").c_str(), 0755);
                       return d / "sign/sub";
                   },
                   -1, false},
        RemoveCase{"file_in_subfolder",
                   [](const TestDir& d) {
                       // Only files directly in the folder are removable; a file one level deeper
                       // is refused.
                       mkdir((d / "sign/sub").c_str(), 0755);
                       return d.Write("sign/sub/x", "s");
                   },
                   -1, false},
        RemoveCase{"symlink_inside_to_outside",
                   [](const TestDir& d) {
                       const std::string link = d / "sign/link00";
                       // The link lies inside the folder but points outside, and it must be
                       // refused rather than followed to victim.
                       EXPECT_EQ(symlink((d / "victim").c_str(), link.c_str()), 0);
                       return link;
                   },
                   -1, false},
        RemoveCase{"through_symlinked_folder",
                   [](const TestDir& d) {
                       const std::string link = d / "sign/out";
                       // A link to the test folder makes sign/out/victim look like a path inside
                       // the folder while it resolves to victim outside it.
                       EXPECT_EQ(symlink(d.path().c_str(), link.c_str()), 0);
                       return link + "/victim";
                   },
                   -1, false}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return info.param.name; });

}  // namespace
