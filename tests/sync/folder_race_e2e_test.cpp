// Folders racing the uploads of their own entries, with live detection,
// against a server that answers 9 to the upload of a folder it already
// holds as a folder (a child's upload made it first). Whatever the order,
// the user's folder is never moved aside, nothing stays on the share under
// a name the user left, and both sides end with the same tree without a
// restart.
#include "SyncFixture.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kUpload = "SCMD_EVT_RECV_2";
constexpr size_t kResponseField = 3;

SyncFixture::Options RacingServer() {
    SyncFixture::Options options;
    options.watch_events = true;
    options.server_args = {"--held-folder-upload", "conflict"};
    return options;
}

void Rename(const SyncFixture& sync, const std::string& from, const std::string& to) {
    ASSERT_EQ(rename(sync.Local(from).c_str(), sync.Local(to).c_str()), 0);
}

// Whether the server answered |code| to an upload of |path|.
bool Answered(const SyncFixture& sync, const std::string& path, const std::string& code) {
    for (const auto& request : sync.Requests(kUpload, path))
        if (request[kResponseField] == code) return true;
    return false;
}

bool LogHas(const SyncFixture& sync, const std::string& text) { return sync.Log().find(text) != std::string::npos; }

TEST(FolderRaceE2E, ARenamedFolderTheServerAlreadyHoldsIsRecordedNotMovedAside) {
    SyncFixture sync(RacingServer());
    for (int i = 0; i < 20; ++i) sync.PutShare("/proj/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    // The folder's own event reaches this computer late: its upload finds
    // the server holding it, as when an entry's upload made it first.
    sync.server().SetFaults("pull delay 3000 always\n");
    sync.MkdirShare("/final");
    Rename(sync, "/proj", "/final");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return !sync.Requests(kUpload, "/final").empty(); })) << sync.Log();
    ASSERT_TRUE(Answered(sync, "/final", "9")) << "the case needs the server's 9\n" << sync.Log();
    sync.server().SetFaults("");

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    EXPECT_TRUE(sync.ConflictCopies().empty()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/proj"));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sync.ReadLocal("/final/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
}

TEST(FolderRaceE2E, AFileReplacedByAFolderDuringItsUploadKeepsTheFolder) {
    SyncFixture sync(RacingServer());
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    // The file's upload is held at the server while the user replaces it.
    sync.server().SetFaults("upload delay 3000 x1 at /b.bin\n");
    sync.WriteLocal("/b.bin", std::string(1 << 20, 'b'));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return LogHas(sync, "/b.bin' does not have Mac attributes"); }))
        << sync.Log();
    sync.RemoveLocal("/b.bin");
    sync.WriteLocal("/b.bin/inside.txt", "inside\n");

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    ASSERT_TRUE(Answered(sync, "/b.bin", "9")) << "the late file upload is refused\n" << sync.Log();
    EXPECT_TRUE(sync.ConflictCopies().empty()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/b.bin/inside.txt"), "inside\n");
}

// A folder renamed while the upload of an entry in it is under way: the
// entry, committed after the rename, must not stay under the old name.
TEST(FolderRaceE2E, AnEntryUploadedAfterItsFolderWasRenamedLeavesTheOldName) {
    SyncFixture sync(RacingServer());
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    sync.server().SetFaults("upload delay 2500 x1 at /new/f3.txt\n");
    for (int i = 1; i <= 5; ++i) sync.WriteLocal("/new/f" + std::to_string(i) + ".txt", "f" + std::to_string(i));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return LogHas(sync, "/new/f3.txt' does not have Mac attributes"); }))
        << sync.Log();
    Rename(sync, "/new", "/moved");
    // Idle is only told once the held upload is answered.
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return Answered(sync, "/new/f3.txt", "1"); })) << sync.Log();

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/new")) << sync.Log();
    EXPECT_TRUE(sync.ConflictCopies().empty()) << sync.Log();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(sync.ReadLocal("/moved/f" + std::to_string(i) + ".txt"), "f" + std::to_string(i));
}

// The folder's own upload keeps failing while its entry's upload makes it
// on the server; the user then renames it.
TEST(FolderRaceE2E, ARenamedFolderWhoseOwnUploadFailedLeavesTheOldName) {
    SyncFixture sync(RacingServer());
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    sync.server().SetFaults("upload respond 2 always at /dir\npull delay 3000 always\n");
    sync.WriteLocal("/dir/file.txt", "in dir\n");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] {
        return Answered(sync, "/dir/file.txt", "1") && Answered(sync, "/dir", "2");
    })) << sync.Log();
    Rename(sync, "/dir", "/moved");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return Answered(sync, "/moved/file.txt", "1"); })) << sync.Log();
    sync.server().SetFaults("");

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/dir"));
    EXPECT_EQ(sync.ReadLocal("/moved/file.txt"), "in dir\n");
    EXPECT_TRUE(sync.ConflictCopies().empty()) << sync.Log();
    // The user's removal of the folder reached the server as such.
    bool removed = false;
    for (const auto& request : sync.Requests("SCMD_EVT_REMOVE", "/dir")) removed = removed || request[kResponseField] == "1";
    EXPECT_TRUE(removed) << sync.Log();
}

}  // namespace
