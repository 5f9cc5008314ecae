/*
 * Tests that a TempFile holder creates a file with mode 0600 in its folder, and that copies and
 * assignments share one file. The shared file is deleted only when the last holder goes, unless
 * some holder marked it permanent. The fixture's TestDir gives each test its own folder, and
 * Created builds a holder there and expects create to return 0. remove deletes the shared file at
 * once and leaves every sharing holder with an empty path, after which a holder may create a fresh
 * file of its own. LogCapture checks the debug and error lines that create and remove write.
 */
#include "TempFile.h"
#include "LogCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// The empty path that a holder reports before create or after remove counts as absent without
// asking access.
bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// Counts overlapping occurrences too, since each search restarts one character past the previous
// hit: "aaa" holds "aa" twice.
size_t CountOf(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

class TempFileTest : public ::testing::Test {
protected:
    // A created holder in the test folder.
    std::unique_ptr<TempFile> Created() {
        auto holder = std::make_unique<TempFile>(dir.path());
        EXPECT_EQ(holder->create(), 0);
        return holder;
    }
    TestDir dir;
};

TEST_F(TempFileTest, CreatesAReadableFileInItsFolderAndDeletesItLast) {
    std::string path;
    {
        TempFile holder(dir.path());
        EXPECT_EQ(holder.getPath(), "");
        ASSERT_EQ(holder.create(), 0);
        path = holder.getPath();
        // rfind with start position 0 can only match at the very start, so this checks that the
        // path begins with the folder and a slash.
        EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits, so only the permission, setuid, setgid and
        // sticky bits are compared with owner read and write.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_FALSE(Exists(path));
}

TEST_F(TempFileTest, DefaultPrefixIsTakenAtConstruction) {
    TempFile::initialize(dir.path());
    TempFile holder;
    // Changing the default after construction must not move the holder's file, so the prefix is
    // taken when the holder is built and not when create runs.
    TempFile::initialize("/tmp");
    ASSERT_EQ(holder.create(), 0);
    EXPECT_EQ(holder.getPath().rfind(dir.path() + "/", 0), 0u) << holder.getPath();
}

// Every way of sharing: the file stays while any holder lives.
TEST_F(TempFileTest, FileLivesUntilTheLastHolderGoes) {
    const struct {
        const char* name;
        bool assign;  // by assignment or by copy construction
        bool first_goes_first;
    } cases[] = {{"assigned, first goes first", true, true},
                 {"assigned, copy goes first", true, false},
                 {"copied, first goes first", false, true},
                 {"copied, copy goes first", false, false}};
    for (const auto& c : cases) {
        auto first = Created();
        const std::string path = first->getPath();
        std::unique_ptr<TempFile> second;
        // With assign, second starts as an empty holder of its own and then takes first's file;
        // otherwise it is copy-constructed from first.
        if (c.assign) {
            second = std::make_unique<TempFile>(dir.path());
            *second = *first;
        } else {
            second = std::make_unique<TempFile>(*first);
        }
        EXPECT_EQ(second->getPath(), path) << c.name;
        (c.first_goes_first ? first : second).reset();
        // One holder, picked by the case, is already gone and the file must remain; after the
        // other goes too it must be deleted.
        EXPECT_TRUE(Exists(path)) << c.name;
        (c.first_goes_first ? second : first).reset();
        EXPECT_FALSE(Exists(path)) << c.name;
    }
}

TEST_F(TempFileTest, AssignmentReleasesTheOldFile) {
    auto source = Created();
    auto target = Created();
    const std::string old_path = target->getPath();
    *target = *source;
    // target held its old file alone, so giving it up deletes that file at once, not when target
    // is destroyed.
    EXPECT_FALSE(Exists(old_path));
    EXPECT_EQ(target->getPath(), source->getPath());

    TempFile empty(dir.path());
    const std::string path = source->getPath();
    *target = empty;
    // Assigning an empty holder drops target's share of source's file and leaves target with no
    // path.
    EXPECT_EQ(target->getPath(), "");
    EXPECT_TRUE(Exists(path));  // still held by source
}

TEST_F(TempFileTest, SelfAssignmentKeepsTheFile) {
    auto holder = Created();
    const std::string path = holder->getPath();
    TempFile& same = *holder;
    *holder = same;
    // A self-assignment that released before taking would delete the very file it is about to
    // share again.
    EXPECT_EQ(holder->getPath(), path);
    EXPECT_TRUE(Exists(path));
}

TEST_F(TempFileTest, PermanentFileSurvivesButRemoveStillDeletes) {
    std::string path;
    {
        auto holder = Created();
        // convert_permanent returns the holder itself, so the path is read through the returned
        // reference.
        path = holder->convert_permanent().getPath();
    }
    EXPECT_TRUE(Exists(path));
    // No holder deletes a permanent file, so the test removes it itself.
    unlink(path.c_str());

    auto holder = Created();
    path = holder->convert_permanent().getPath();
    // remove deletes the file even after it was made permanent, and clears the path.
    holder->remove();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(holder->getPath(), "");
}

// Whichever holder made the file permanent, the holder that goes last
// must not delete it.
TEST_F(TempFileTest, PermanentMarkIsSeenByEveryHolder) {
    for (bool mark_first : {true, false}) {
        auto first = Created();
        auto second = std::make_unique<TempFile>(*first);
        const std::string path = first->getPath();
        (mark_first ? first : second)->convert_permanent();
        // Only one of the two holders carries the mark, and in one of the two rounds the unmarked
        // holder is the last to go.
        first.reset();
        second.reset();
        EXPECT_TRUE(Exists(path)) << "marked by " << (mark_first ? "first" : "second");
        // The permanent file outlives both holders, so each round cleans it up itself.
        unlink(path.c_str());
    }
}

TEST_F(TempFileTest, RemoveLeavesEveryHolderWithoutAFile) {
    auto first = Created();
    auto second = std::make_unique<TempFile>(*first);
    auto third = std::make_unique<TempFile>(dir.path());
    *third = *second;
    const std::string path = first->getPath();

    // Removing through any one holder clears the path of every holder sharing the file, including
    // one that got it by assignment.
    second->remove();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(first->getPath(), "");
    EXPECT_EQ(third->getPath(), "");

    // The name is free again and may now be someone else's file.
    WriteFileText(path, "not ours");
    // None of the later removes or destructions may touch the file that reappeared under the old
    // name.
    first->remove();
    first.reset();
    third.reset();
    second.reset();
    EXPECT_EQ(ReadFileText(path), "not ours");
}

TEST_F(TempFileTest, HolderOfARemovedFileCanCreateItsOwn) {
    auto first = Created();
    auto second = std::make_unique<TempFile>(*first);
    first->remove();

    // second holds no file after first's remove, so its create succeeds with a new name.
    ASSERT_EQ(second->create(), 0);
    const std::string fresh = second->getPath();
    EXPECT_EQ(first->getPath(), "");
    first.reset();
    EXPECT_TRUE(Exists(fresh));  // not shared with the old holders
    second.reset();
    EXPECT_FALSE(Exists(fresh));
}

TEST_F(TempFileTest, SecondCreateFailsSilently) {
    // With utility debug logging enabled, create and remove each write a line that the test can
    // find.
    LogCapture log("utility_debug=7\n");
    TempFile holder(dir.path());
    ASSERT_EQ(holder.create(), 0);
    const std::string path = holder.getPath();
    const std::string after_first = log.text();
    EXPECT_NE(after_first.find("[DEBUG] utility("), std::string::npos) << after_first;
    EXPECT_NE(after_first.find("creating TempFile '" + path + "'\n"), std::string::npos) << after_first;

    // A holder that already has a file refuses with -1, writes nothing to the log and keeps its
    // path.
    EXPECT_EQ(holder.create(), -1);
    EXPECT_EQ(log.text(), after_first);
    EXPECT_EQ(holder.getPath(), path);

    holder.remove();
    // Exactly one removal line must appear for the file.
    EXPECT_EQ(CountOf(log.text(), "removing TempFile '" + path + "'\n"), 1u) << log.text();
}

TEST_F(TempFileTest, FailedCreateIsLoggedAndMayBeRetried) {
    LogCapture log;
    // The folder does not exist yet, so create cannot make a file in it.
    TempFile holder(dir / "later");
    EXPECT_EQ(holder.create(), -1);
    EXPECT_EQ(holder.getPath(), "");
    EXPECT_NE(log.text().find("[ERROR] utility("), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("failed to create TempFile ...\n"), std::string::npos) << log.text();

    ASSERT_EQ(mkdir((dir / "later").c_str(), 0755), 0);
    // Once the folder exists the same holder can create, so a failed create leaves no state
    // behind.
    EXPECT_EQ(holder.create(), 0);
    EXPECT_TRUE(Exists(holder.getPath()));
}

}  // namespace
