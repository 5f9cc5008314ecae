// Server removals and concurrent changes, end to end: what the server
// removed goes from the watch folder, and what changed locally meanwhile is
// kept as a conflict copy, never lost.
#include "Event.h"
#include "SyncFixture.h"
#include "UiChannelFormat.h"
#include "WatchFolder.h"
#include "WorkingDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <regex>

namespace {

// A synced watch folder holding |files| (path -> content).
void Synced(SyncFixture& sync, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& file : files) sync.PutShare(file.first, file.second);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    ASSERT_TRUE(sync.TreesMatch());
}

// A server removal is the same exchange under each protocol generation.
class RemovalE2EByGeneration : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(, RemovalE2EByGeneration, testing::Values("proto_version=40\n", "proto_version=3\n"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Protocol4" : "Protocol3");
                         });

TEST_P(RemovalE2EByGeneration, AServerRemovalRemovesTheLocalFileAndFolder) {
    SyncFixture::Options options;
    options.conf = GetParam();
    SyncFixture sync(options);
    Synced(sync, {{"/gone.txt", "gone\n"}, {"/kept.txt", "kept\n"}, {"/folder/a/b.txt", "b\n"}});
    sync.RemoveShare("/gone.txt");
    sync.RemoveShare("/folder");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/gone.txt"));
    EXPECT_FALSE(sync.ExistsLocal("/folder"));
    EXPECT_TRUE(sync.ui().WaitForFileEvent(EV_REMOVE | UiChannel::kAppliedHere, "/gone.txt"));
    EXPECT_EQ(sync.FileStatusRows(), std::vector<std::string>{sync.Local("/kept.txt") + "=1"});
}

TEST(RemovalE2E, ALocalEditMeetingAServerEditIsKeptAsAConflictCopy) {
    SyncFixture sync;
    Synced(sync, {{"/report.txt", "first version\n"}});
    sync.WriteLocal("/report.txt", "edited here\n");
    sync.PutShare("/report.txt", "edited on the server\n", kFixtureMtime + 60);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/report.txt"), "edited on the server\n");
    const std::vector<std::string> copies = sync.ConflictCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0], std::regex("/report_tester-box_[^_/]+-[0-9]{2}-[0-9]{4}-[0-9]{4}\\.txt")))
        << copies[0];
    EXPECT_EQ(sync.ReadLocal(copies[0]), "edited here\n");
    // Queued for upload at once: the copy has a status row.
    const std::vector<std::string> rows = sync.FileStatusRows();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
        return row.rfind(sync.Local(copies[0]) + "=", 0) == 0;
    })) << sync.Log();
}

TEST(RemovalE2E, ALocalEditMeetingAServerRemovalIsKeptAsAConflictCopy) {
    SyncFixture sync;
    // The same size and second as the synced version: only the content
    // tells the edit.
    Synced(sync, {{"/notes.txt", "version A\n"}});
    sync.WriteLocal("/notes.txt", "version B\n", kFixtureMtime);
    sync.RemoveShare("/notes.txt");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/notes.txt"));
    const std::vector<std::string> copies = sync.ConflictCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(sync.ReadLocal(copies[0]), "version B\n");
}

TEST(RemovalE2E, AFolderWithALocalAdditionIsKeptWhenTheServerRemovesIt) {
    SyncFixture sync;
    Synced(sync, {{"/project/plan.txt", "plan\n"}, {"/project/sub/data.txt", "data\n"}});
    sync.WriteLocal("/project/sub/new-here.txt", "not synced yet\n");
    sync.RemoveShare("/project");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/project")) << sync.Log();
    // The folder, or first its subfolder (the workers take the removals of
    // both at once), is kept aside with the new file in it.
    const std::vector<std::string> copies = sync.ConflictCopies();
    ASSERT_FALSE(copies.empty());
    const std::string outer = copies[0];
    const std::string kept = copies.size() == 1 ? outer + "/sub/new-here.txt" : copies[1] + "/new-here.txt";
    EXPECT_EQ(sync.ReadLocal(kept), "not synced yet\n");
    // Nothing of the folder's way through the working directory is left there.
    EXPECT_TRUE(sync.WorkingDirectoryLeftovers().empty());
}

// A worker moves a folder the server removed into its working directory
// before it sorts what goes from what the user changed. A run that ends in
// between (a kill, a power cut) must not leave the user's file there for the
// next start to empty away: the start puts the folder back, and the file
// ends on the share, as the removal pulled again and the rescan decide.
TEST(RemovalE2E, AFolderMovedAsideByARunThatEndedIsPutBackAndItsAdditionKept) {
    SyncFixture sync;
    Synced(sync, {{"/project/plan.txt", "plan\n"}, {"/project/sub/data.txt", "data\n"}});
    ASSERT_EQ(sync.StopDaemon(), 0) << sync.Log();
    sync.RemoveShare("/project");
    sync.WriteLocal("/project/sub/new-here.txt", "not synced yet\n");
    // What such a run leaves: the folder in the working directory.
    std::string moved;
    ASSERT_EQ(WatchFolder(sync.watch()).MoveToWorkingDirectory("/project", moved), LocalResult::kOk);

    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    // The user's file is in the watch folder and on the share: under a
    // conflict copy of the folder or its subfolder, or where it was when the
    // rescan uploaded it before the removal came again (each order is sound).
    std::vector<std::string> holding;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sync.watch())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content == "not synced yet\n") holding.push_back(entry.path().string().substr(sync.watch().size()));
    }
    ASSERT_FALSE(holding.empty()) << sync.Log();
    for (const std::string& path : holding) {
        EXPECT_NE(path.rfind(kWorkingDirectoryName, 0), 0u) << path;
        EXPECT_TRUE(sync.ShareHolds(path, "not synced yet\n")) << path << "\n" << sync.Log();
    }
    EXPECT_TRUE(sync.WorkingDirectoryLeftovers().empty());
}

TEST(RemovalE2E, AFolderReplacedByAFileOnTheServer) {
    SyncFixture sync;
    Synced(sync, {{"/thing/inside.txt", "inside\n"}});
    sync.RemoveShare("/thing");
    sync.PutShare("/thing", "now a file\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/thing"), "now a file\n");
    EXPECT_TRUE(sync.ConflictCopies().empty());
}

TEST(RemovalE2E, AFolderReplacedByAFileKeepsWhatWasAddedLocally) {
    SyncFixture sync;
    Synced(sync, {{"/thing/inside.txt", "inside\n"}});
    sync.WriteLocal("/thing/added.txt", "added here\n");
    sync.RemoveShare("/thing");
    sync.PutShare("/thing", "now a file\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/thing"), "now a file\n");
    const std::vector<std::string> copies = sync.ConflictCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(sync.ReadLocal(copies[0] + "/added.txt"), "added here\n");
}

TEST(RemovalE2E, ALocalEditOutlivesANewTimeFromTheServer) {
    SyncFixture sync;
    Synced(sync, {{"/touched.txt", "synced content\n"}});
    sync.WriteLocal("/touched.txt", "edited content\n", kFixtureMtime + 5);
    // The same content with a new time: the server sends the time only.
    sync.PutShare("/touched.txt", "synced content\n", kFixtureMtime + 3600);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/touched.txt"), "edited content\n");
    struct stat st;
    ASSERT_EQ(stat(sync.Local("/touched.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kFixtureMtime + 5);
    EXPECT_TRUE(sync.ConflictCopies().empty());
}

TEST(RemovalE2E, ALocalFileInTheWayOfANewServerFolderIsKeptAside) {
    SyncFixture sync;
    sync.WriteLocal("/place", "a local file, never synced\n");
    sync.PutShare("/place/inside.txt", "inside\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    const std::vector<std::string> copies = sync.ConflictCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(sync.ReadLocal(copies[0]), "a local file, never synced\n");
}

}  // namespace
