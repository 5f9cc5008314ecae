// The engine's view of the watch folder: nothing is reached through a
// link, nothing replaces what appeared meanwhile, the folder itself is
// never made, and names in another normal form are recognised.
#include "FileOp.h"
#include "LogCapture.h"
#include "TestDir.h"
#include "WatchFolder.h"
#include "WorkingDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// "é" composed, and as "e" followed by the combining acute accent.
constexpr const char* kComposed = "caf\xc3\xa9";
constexpr const char* kDecomposed = "cafe\xcc\x81";

class WatchFolderTest : public ::testing::Test {
protected:
    // folder_ is built from root_ before either directory exists: the body runs after every member
    // initialiser, so both folders are made only once the WatchFolder already stands.
    WatchFolderTest() : root_(dir_ / "watch"), folder_(root_) {
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }

    // Writes |content| to a fresh file in dir_, outside the watch root, and returns its path for
    // Install. The counter is static, so it keeps counting across tests in the process: the first
    // call anywhere writes "temp0", the next "temp1", and no two calls share a name.
    std::string Temp(const std::string& content) {
        static int counter = 0;
        return dir_.Write("temp" + std::to_string(counter++), content);
    }

    // Declared first because root_ and outside_ are derived from it and members are initialised in
    // declaration order.
    TestDir dir_;
    const std::string root_;
    // A sibling of root_: for a TestDir at D, root_ is D/watch and this is D/outside, the target
    // that links and escaping paths point at.
    const std::string outside_ = dir_ / "outside";
    // Declared last, so root_ is set before this initialiser reads it.
    WatchFolder folder_;
};

TEST_F(WatchFolderTest, NothingIsReachedThroughALinkedDirectory) {
    // The link is a component in the middle of each path below, so every call has to pass through
    // it.
    fs::create_symlink(outside_, root_ + "/link");
    WriteFileText(outside_ + "/f", "outside");
    LocalEntry entry;
    EXPECT_EQ(folder_.Stat("/link/f", entry), LocalResult::kBlocked);
    EXPECT_EQ(folder_.MakeDirectory("/link/new"), LocalResult::kBlocked);
    EXPECT_EQ(folder_.Install(Temp("x"), "/link/f", LocalEntry()), LocalResult::kBlocked);
    EXPECT_EQ(folder_.RemoveFile("/link/f", entry), LocalResult::kBlocked);
    std::string moved;
    EXPECT_EQ(folder_.MoveToWorkingDirectory("/link/f", moved), LocalResult::kBlocked);
    // The results on disk are checked as well as the codes: the outside file keeps its content and
    // no directory appears beside it.
    EXPECT_EQ(ReadFileText(outside_ + "/f"), "outside");
    EXPECT_FALSE(fs::exists(outside_ + "/new"));

    // The link itself is an entry of the folder like any other.
    ASSERT_EQ(folder_.Stat("/link", entry), LocalResult::kOk);
    // Stat of the link as the last component is not blocked and reports the link itself, not the
    // type of its target.
    EXPECT_EQ(entry.info.type, FILE_KIND_SYMLINK);
    std::string checksum;
    // Checksum refuses the link with kFailed, a different code from the kBlocked given for a link
    // in the middle of a path.
    EXPECT_EQ(folder_.Checksum("/link", checksum), LocalResult::kFailed);
}

TEST_F(WatchFolderTest, AFileWhereADirectoryIsNeededIsNotALink) {
    WriteFileText(root_ + "/plain", "a file");
    LocalEntry entry;
    // A regular file in the middle of a path gives kNotDirectory, kept apart from kBlocked, which
    // is reserved for links.
    EXPECT_EQ(folder_.Stat("/plain/below", entry), LocalResult::kNotDirectory);
}

TEST_F(WatchFolderTest, InstallNeverReplacesWhatAppearedOrChangedMeanwhile) {
    LocalEntry nothing;
    // Stat of an absent path still returns kOk; the entry then reports Exists() as false, and that
    // empty entry is passed below as the expectation that nothing stands there.
    ASSERT_EQ(folder_.Stat("/a/new.txt", nothing), LocalResult::kOk);
    EXPECT_FALSE(nothing.Exists());
    fs::create_directories(root_ + "/a");
    WriteFileText(root_ + "/a/new.txt", "came first");
    const std::string first = Temp("ours");
    // The file appeared after the Stat, so it no longer matches the empty entry: Install returns
    // kChanged and the file made first stays.
    EXPECT_EQ(folder_.Install(first, "/a/new.txt", nothing), LocalResult::kChanged);
    EXPECT_EQ(ReadFileText(root_ + "/a/new.txt"), "came first");

    LocalEntry seen;
    ASSERT_EQ(folder_.Stat("/a/new.txt", seen), LocalResult::kOk);
    WriteFileText(root_ + "/a/new.txt", "edited meanwhile");
    // The same temp file is offered again, which works only because a refused Install leaves its
    // source in place.
    EXPECT_EQ(folder_.Install(first, "/a/new.txt", seen), LocalResult::kChanged);
    EXPECT_EQ(ReadFileText(root_ + "/a/new.txt"), "edited meanwhile");

    ASSERT_EQ(folder_.Stat("/a/new.txt", seen), LocalResult::kOk);
    // With an entry from a fresh Stat the check passes; the temp file is moved in, so it no longer
    // exists at its own path.
    EXPECT_EQ(folder_.Install(first, "/a/new.txt", seen), LocalResult::kOk);
    EXPECT_EQ(ReadFileText(root_ + "/a/new.txt"), "ours");
    EXPECT_FALSE(fs::exists(first));
}

TEST_F(WatchFolderTest, InstallMakesParentsButNeverTheFolderItself) {
    // Both missing parents, x and y, are made below the root.
    EXPECT_EQ(folder_.Install(Temp("deep"), "/x/y/z.txt", LocalEntry()), LocalResult::kOk);
    EXPECT_EQ(ReadFileText(root_ + "/x/y/z.txt"), "deep");

    fs::remove_all(root_);
    LocalEntry entry;
    // With the root gone, each of Stat, Install and MakeDirectory reports kFolderMissing and none
    // of them recreates the root.
    EXPECT_EQ(folder_.Stat("/x", entry), LocalResult::kFolderMissing);
    EXPECT_EQ(folder_.Install(Temp("lost"), "/x/y/z.txt", LocalEntry()), LocalResult::kFolderMissing);
    EXPECT_EQ(folder_.MakeDirectory("/x"), LocalResult::kFolderMissing);
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(WatchFolderTest, RemoveFileLeavesAnEntryThatChangedSinceItWasChecked) {
    WriteFileText(root_ + "/f", "checked");
    LocalEntry seen;
    ASSERT_EQ(folder_.Stat("/f", seen), LocalResult::kOk);
    WriteFileText(root_ + "/f", "changed!");
    // The file changed after |seen| was taken, so RemoveFile leaves it and returns kChanged; after
    // a fresh Stat the removal goes through.
    EXPECT_EQ(folder_.RemoveFile("/f", seen), LocalResult::kChanged);
    EXPECT_TRUE(fs::exists(root_ + "/f"));
    ASSERT_EQ(folder_.Stat("/f", seen), LocalResult::kOk);
    EXPECT_EQ(folder_.RemoveFile("/f", seen), LocalResult::kOk);
    EXPECT_FALSE(fs::exists(root_ + "/f"));
}

TEST_F(WatchFolderTest, ANameInAnotherNormalFormIsRecognisedAndLeftAlone) {
    WriteFileText(root_ + "/" + kDecomposed, "decomposed name");
    LocalEntry entry;
    // Only the decomposed spelling is on disk, so asking for the composed one gives kComposedTwin
    // with a non-existing entry, and a path below that name is stopped in the same way.
    EXPECT_EQ(folder_.Stat(std::string("/") + kComposed, entry), LocalResult::kComposedTwin);
    EXPECT_FALSE(entry.Exists());
    EXPECT_EQ(folder_.Stat(std::string("/") + kComposed + "/below", entry), LocalResult::kComposedTwin);

    fs::create_directories(root_ + "/dir" + kDecomposed);
    // A directory that exists only in the other form also refuses an Install beneath it.
    EXPECT_EQ(folder_.Install(Temp("x"), std::string("/dir") + kComposed + "/f", LocalEntry()),
              LocalResult::kComposedTwin);
    // The Kelvin sign composes to a plain "K".
    WriteFileText(root_ + "/\xe2\x84\xaa" "elvin", "singleton");
    EXPECT_EQ(folder_.Stat("/Kelvin", entry), LocalResult::kComposedTwin);
    // Matching is by normal form, not by case: the lower-case spelling has no twin and gives kOk.
    EXPECT_EQ(folder_.Stat("/kelvin", entry), LocalResult::kOk);
}

// Each case on a folder of its own holding |on_disk| (and a crowd of other
// accented names): what Stat says of |asked|.
TEST_F(WatchFolderTest, StatTellsEachSpellingCaseApart) {
    const std::string e_acute = "\xc3\xa9";
    std::string many_accents;  // more spellings than are looked up one by one
    for (int letter = 0; letter < 8; ++letter) many_accents += e_acute;
    std::string many_decomposed;
    for (int letter = 0; letter < 8; ++letter) many_decomposed += "e\xcc\x81";
    // NAME_MAX - 2 letters plus the two-byte composed character make exactly NAME_MAX bytes;
    // decomposed, the character takes three bytes, so with NAME_MAX 255 the decomposed name would
    // be 256 bytes, one more than a name can hold.
    const std::string long_composed = std::string(NAME_MAX - 2, 'a') + e_acute;
    const struct {
        const char* what;
        std::vector<std::string> on_disk;
        std::string asked;
        LocalResult result;
        bool exists;
    } cases[] = {
        {"both forms", {kComposed, kDecomposed}, kComposed, LocalResult::kOk, true},
        {"only decomposed", {kDecomposed}, kComposed, LocalResult::kComposedTwin, false},
        {"only composed", {kComposed}, kComposed, LocalResult::kOk, true},
        {"neither", {}, kComposed, LocalResult::kOk, false},
        {"ascii", {"plain"}, "plain", LocalResult::kOk, true},
        {"ascii missing", {}, "plain", LocalResult::kOk, false},
        {"marks in the other order", {"e\xcc\x82\xcc\xa3"}, "\xe1\xbb\x87", LocalResult::kComposedTwin, false},
        {"hangul half composed", {"\xed\x95\x98\xe1\x86\xab"}, "\xed\x95\x9c", LocalResult::kComposedTwin, false},
        {"many spellings, one decomposed", {many_decomposed}, many_accents, LocalResult::kComposedTwin, false},
        {"many spellings, none there", {}, many_accents, LocalResult::kOk, false},
        {"decomposed too long for a name", {}, long_composed, LocalResult::kOk, false},
    };
    // Gives each case its own folder, "/case0", "/case1" and so on, so no case sees another's
    // files.
    int number = 0;
    for (const auto& c : cases) {
        const std::string folder = "/case" + std::to_string(number++);
        fs::create_directories(root_ + folder);
        // Fifty accented names per folder, so the names asked for are picked out of a crowded
        // directory.
        for (int crowd = 0; crowd < 50; ++crowd) WriteFileText(root_ + folder + "/r" + e_acute + std::to_string(crowd), "");
        // Each file holds its own name, so the read below proves that the file found is the one
        // spelled as asked.
        for (const std::string& name : c.on_disk) WriteFileText(root_ + folder + "/" + name, name);
        LocalEntry entry;
        EXPECT_EQ(folder_.Stat(folder + "/" + c.asked, entry), c.result) << c.what;
        EXPECT_EQ(entry.Exists(), c.exists) << c.what;
        if (c.exists) {
            EXPECT_EQ(ReadFileText(root_ + folder + "/" + c.asked), c.asked) << c.what;
        }
        // A directory on the way in another form stops the walk as well.
        const LocalResult below = folder_.Stat(folder + "/" + c.asked + "/below", entry);
        // Below a name, only whether kComposedTwin occurs is compared: in "both forms" the asked
        // name is a file, so some other code is fine there.
        EXPECT_EQ(below == LocalResult::kComposedTwin, c.result == LocalResult::kComposedTwin) << c.what;
    }
}

// IsSyncable is static and decided from the path alone, with nothing read from disk.
TEST_F(WatchFolderTest, OnlyShareFoldersOutsideTheWorkingDirectoryAreSyncable) {
    const struct {
        const char* path;
        bool syncable;
    } cases[] = {
        {"/a/b", true},
        {"/.ZevolanWorkingDirectoryX", true},
        {"/x/.ZevolanWorkingDirectory", true},
        {"/.ZevolanWorkingDirectory", false},
        {"/.ZevolanWorkingDirectory/1.temp", false},
        {"/a/../b", false},
        {"/", false},
        {"/a\nb", false},
    };
    // Only the exact working directory name at the top level, or anything inside it, is excluded;
    // a longer name or the same name deeper down still syncs, while "..", the root itself and a
    // newline are refused.
    for (const auto& c : cases) EXPECT_EQ(WatchFolder::IsSyncable(c.path), c.syncable) << c.path;
}

TEST(WorkingDirectory, IsPrivateAndEmptiedAtStart) {
    TestDir dir;
    LogCapture log;
    const std::string working = dir / ".ZevolanWorkingDirectory";
    fs::create_directories(working + "/half-built/tree");
    WriteFileText(working + "/42.temp", "left by a killed run");
    // Opened wide first, so the 0700 checked below shows that the mode is reset, not merely kept.
    chmod(working.c_str(), 0777);
    ASSERT_EQ(PrepareWorkingDirectory(dir.path()), 0);
    struct stat st;
    ASSERT_EQ(stat(working.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(working));
    // Each leftover is logged by its full path as it is removed.
    EXPECT_NE(log.text().find("removing '" + working + "/42.temp', left in the working directory by an earlier run"),
              std::string::npos);

    // A file in its place is replaced; a link is never followed.
    fs::remove_all(working);
    TestDir elsewhere;
    fs::create_symlink(elsewhere.path(), working);
    WriteFileText(elsewhere / "precious", "not ours");
    ASSERT_EQ(PrepareWorkingDirectory(dir.path()), 0);
    // symlink_status looks at the entry itself, so this passes only if the link was replaced by a
    // real directory and not followed.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(working)));
    EXPECT_EQ(ReadFileText(elsewhere / "precious"), "not ours");
}

// Each transfer makes sure of the working directory: one that went, one
// left open to others, or a link in its place is made again, private.
TEST(WorkingDirectory, EachTransferFindsItPrivate) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"as made", [](const std::string&) {}},
        {"removed", [](const std::string& working) { fs::remove_all(working); }},
        {"opened to others", [](const std::string& working) { chmod(working.c_str(), 0777); }},
        {"a file in its place",
         [](const std::string& working) {
             fs::remove_all(working);
             WriteFileText(working, "a file");
         }},
    };
    // Each case starts from a fresh TestDir, so the damage done by one case never reaches the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        const std::string working = dir / ".ZevolanWorkingDirectory";
        ASSERT_EQ(PrepareWorkingDirectory(dir.path()), 0);
        c.spoil(working);
        // EnsureWorkingDirectory has to repair whatever spoil left, not only create a directory
        // that is missing.
        ASSERT_EQ(EnsureWorkingDirectory(dir.path()), 0);
        struct stat st;
        // lstat, so a link or a file in the working directory's place is seen as itself; the 07777
        // mask also catches set-id and sticky bits, which 0777 would hide.
        ASSERT_EQ(lstat(working.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// A folder moved into the working directory to be removed holds the user's
// changes until it has left again: a start after a run that ended in
// between puts it back (beside its name when that is taken); a tree already
// done with leaves only its note, which goes; a note that leads elsewhere
// moves nothing and keeps the tree.
struct PutBackCase {
    const char* name;
    // What happens between the move and the next start.
    enum class Then { kNothing, kNameTaken, kTreeDoneWith, kNoteRewritten } then;
    // Where the user's file is afterwards, relative to the watch folder; empty
    // when it stays in the working directory.
    const char* expect_at;
};

// Reuses WatchFolderTest's folders and folder_, adding the parameter.
class PutBackTest : public WatchFolderTest, public ::testing::WithParamInterface<PutBackCase> {};

INSTANTIATE_TEST_SUITE_P(, PutBackTest,
                         ::testing::Values(PutBackCase{"WhereItWas", PutBackCase::Then::kNothing, "/dir/new.txt"},
                                           PutBackCase{"BesideATakenName", PutBackCase::Then::kNameTaken,
                                                       "/dir (recovered)/new.txt"},
                                           PutBackCase{"DoneWith", PutBackCase::Then::kTreeDoneWith, ""},
                                           PutBackCase{"NoteLeadingOutside", PutBackCase::Then::kNoteRewritten, ""}),
                         [](const ::testing::TestParamInfo<PutBackCase>& info) { return std::string(info.param.name); });

TEST_P(PutBackTest, AStartPutsBackWhatARemovalHadMovedAside) {
    const PutBackCase& c = GetParam();
    // The working directory must exist before MoveToWorkingDirectory can move a tree into it.
    ASSERT_EQ(MakeWorkingDirectory(root_), 0);
    fs::create_directories(root_ + "/dir");
    WriteFileText(root_ + "/dir/new.txt", "only here");
    std::string moved;
    ASSERT_EQ(folder_.MoveToWorkingDirectory("/dir", moved), LocalResult::kOk);
    // The move leaves a note file beside the moved tree, named by adding kMovedTreeNoteSuffix to
    // the tree's path.
    ASSERT_TRUE(fs::exists(moved + kMovedTreeNoteSuffix));
    switch (c.then) {
        case PutBackCase::Then::kNothing:
            break;
        case PutBackCase::Then::kNameTaken:
            // A file now holds the original name, so the put-back has to go beside it, to "/dir
            // (recovered)".
            WriteFileText(root_ + "/dir", "a new file of that name");
            break;
        case PutBackCase::Then::kTreeDoneWith:
            fs::remove_all(moved);
            break;
        case PutBackCase::Then::kNoteRewritten:
            // Resolved from root_ (D/watch), this path would lead to D/outside/dir, outside the
            // watch folder; the check below shows that nothing is moved there.
            WriteFileText(moved + kMovedTreeNoteSuffix, "/../outside/dir");
            break;
    }

    // Captures only what the start logs, which is printed when a check fails.
    LogCapture log;
    ASSERT_EQ(PrepareWorkingDirectory(root_), 0);
    const std::string working = root_ + kWorkingDirectoryName;
    // Three outcomes: the tree is put back and the working directory emptied; the tree was already
    // gone and its note is removed; or the tree stays where it was moved and nothing leaves the
    // working directory.
    if (*c.expect_at != '\0') {
        EXPECT_EQ(ReadFileText(root_ + c.expect_at), "only here") << log.text();
        EXPECT_TRUE(fs::is_empty(working)) << log.text();
    } else if (c.then == PutBackCase::Then::kTreeDoneWith) {
        EXPECT_TRUE(fs::is_empty(working)) << log.text();
    } else {
        EXPECT_EQ(ReadFileText(moved + "/new.txt"), "only here") << log.text();
        EXPECT_FALSE(fs::exists(outside_ + "/dir"));
    }
    if (c.then == PutBackCase::Then::kNameTaken) {
        // The file that took the name is left untouched by the put-back.
        EXPECT_EQ(ReadFileText(root_ + "/dir"), "a new file of that name");
    }
}

}  // namespace
