// The daemon's own watch folder: made only on a first start; when it is
// away (a drive not mounted, the folder moved), or another folder stands at
// its path, nothing is written and nothing taken for removed, and the daemon
// takes up its work by itself once the folder is back. No second daemon runs
// on the same database folder or watch folder.
#include "DaemonProcess.h"
#include "DaemonStartup.h"
#include "ErrorCodes.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool Reported(SyncFixture& sync, int code) {
    const std::vector<int> errors = sync.ui().Errors();
    return std::find(errors.begin(), errors.end(), code) != errors.end();
}

// What stands at the watch folder's path while the folder is away.
struct AwayCase {
    const char* name;
    bool empty_folder;  // an empty folder, as an unmounted drive leaves its mount point; else nothing
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class FolderAwayAtStart : public ::testing::TestWithParam<AwayCase> {};

TEST_P(FolderAwayAtStart, NothingIsWrittenUntilItIsBackAndTheStartupRescanRunsThen) {
    SyncFixture sync;
    sync.PutShare("/kept.txt", "kept\n");
    sync.PutShare("/gone.txt", "removed while stopped\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopDaemon();

    // While stopped: one file removed (to be fetched back, as at any
    // start), one made (to be uploaded); then the folder goes away.
    sync.RemoveLocal("/gone.txt");
    sync.WriteLocal("/new.txt", "made while stopped\n");
    const std::string away = sync.watch() + ".away";
    fs::rename(sync.watch(), away);
    if (GetParam().empty_folder) fs::create_directory(sync.watch());
    sync.PutShare("/later.txt", "put on the share meanwhile\n");

    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return Reported(sync, -SYNC_ERR_FOLDER_MISSING); })) << sync.Log();
    // A worker met the folder for the server's new file and wrote nothing.
    ASSERT_TRUE(WaitForText(sync.layout().log_path(), "nothing is written")) << sync.Log();
    if (GetParam().empty_folder) {
        EXPECT_EQ(CountEntries(sync.watch()), 0u);
    } else {
        EXPECT_FALSE(fs::exists(sync.watch()));
    }
    EXPECT_TRUE(fs::exists(sync.ShareFile("/gone.txt")));
    EXPECT_TRUE(sync.Requests("SCMD_EVT_REMOVE", "/gone.txt").empty());

    if (GetParam().empty_folder) fs::remove(sync.watch());
    fs::rename(away, sync.watch());
    // The start-up rescan, asked again now, fetches back and uploads.
    ASSERT_TRUE(SyncFixture::WaitUntil([&] {
        return sync.ExistsLocal("/later.txt") && sync.ExistsLocal("/gone.txt") &&
               fs::exists(sync.ShareFile("/new.txt"));
    })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/gone.txt"), "removed while stopped\n");
    EXPECT_EQ(ReadFileText(sync.ShareFile("/new.txt")), "made while stopped\n");
    EXPECT_TRUE(sync.Requests("SCMD_EVT_REMOVE", "/gone.txt").empty());
    EXPECT_TRUE(sync.TreesMatch());
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderAwayAtStart,
                         ::testing::Values(AwayCase{"missing", false}, AwayCase{"an_empty_folder_in_its_place", true}),
                         [](const ::testing::TestParamInfo<AwayCase>& info) { return info.param.name; });

TEST(WatchFolderGuardE2E, AMissingFolderIsMadeOnTheFirstStart) {
    SyncFixture::Options options;
    options.start_daemon = false;
    SyncFixture sync(options);
    sync.PutShare("/first.txt", "first\n");
    fs::remove(sync.watch());
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/first.txt"), "first\n");
    EXPECT_TRUE(sync.TreesMatch());
}

TEST(WatchFolderGuardE2E, AFolderMovedAwayAndBackWhileRunningIsWatchedAgain) {
    SyncFixture::Options options;
    options.watch_events = true;
    SyncFixture sync(options);
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();
    sync.WriteLocal("/before.txt", "before\n");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return fs::exists(sync.ShareFile("/before.txt")); })) << sync.Log();

    const std::string away = sync.watch() + ".away";
    fs::rename(sync.watch(), away);
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return Reported(sync, -SYNC_ERR_FOLDER_MISSING); })) << sync.Log();
    WriteFileText(away + "/while-away.txt", "written while away\n");
    fs::rename(away, sync.watch());

    // Found by the rescan that follows its return, then watched live again.
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return fs::exists(sync.ShareFile("/while-away.txt")); })) << sync.Log();
    sync.WriteLocal("/after.txt", "after\n");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return fs::exists(sync.ShareFile("/after.txt")); })) << sync.Log();
    EXPECT_TRUE(sync.DetectedLive("/after.txt")) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

// Which folder a second daemon, started from a copy of the configuration,
// shares with the first.
struct SecondCase {
    const char* name;
    bool same_database;  // else the same watch folder with a database folder of its own
};

void PrintTo(const SecondCase& c, std::ostream* os) { *os << c.name; }

class SecondDaemon : public ::testing::TestWithParam<SecondCase> {};

TEST_P(SecondDaemon, ExitsWithAMessageBeforeTouchingAFile) {
    SyncFixture sync;
    sync.PutShare("/a.txt", "a\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    TestDir second;
    const std::string other_watch = second / "watch";
    const std::string other_db = second / "app/db";
    fs::create_directories(other_watch);
    std::string conf = ReadFileText(sync.layout().conf()) + "\nui_port=1\n";
    conf += GetParam().same_database ? "watch=\"" + other_watch + "\"\n" : "db_loc=\"" + other_db + "\"\n";
    const std::string conf_path = second / "client.conf";
    WriteFileText(conf_path, conf);
    const std::string output = second / "output.txt";

    DaemonProcess daemon({SYNC_DAEMON_PATH, conf_path}, output);
    EXPECT_EQ(daemon.WaitExit(), kFolderInUseExitStatus);
    const std::string said = ReadFileText(output);
    EXPECT_NE(said.find("another daemon (process "), std::string::npos) << said;
    EXPECT_NE(said.find(GetParam().same_database ? "database folder" : "watch folder"), std::string::npos) << said;
    if (GetParam().same_database) {
        EXPECT_EQ(CountEntries(other_watch), 0u);
        EXPECT_EQ(sync.Log().find(other_watch), std::string::npos);
    } else {
        // Its own database folder holds its lock, nothing else.
        EXPECT_EQ(CountEntries(other_db), 1u);
        EXPECT_FALSE(fs::exists(second / "app/log"));
    }

    // The first daemon syncs on.
    sync.PutShare("/b.txt", "b\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondDaemon,
                         ::testing::Values(SecondCase{"same_database_folder", true},
                                           SecondCase{"same_watch_folder", false}),
                         [](const ::testing::TestParamInfo<SecondCase>& info) { return info.param.name; });

}  // namespace
