// A disk that fills up or a file that cannot be read, injected into the
// daemon's file calls (SYNC_DISK_FAULTS) or met for real on a small tmpfs:
// nothing local is damaged or lost, the error is shown, and once there is
// space again everything arrives without a restart.
#include "ErrorCodes.h"
#include "RandomBytes.h"
#include "SmallFileSystem.h"
#include "SqlProbe.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNewerMtime = kFixtureMtime + 60;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

std::string FaultsVariable(const std::string& rules) { return std::string("SYNC_DISK_FAULTS=") + rules; }

// Started by the test, with the log lines WaitStartupRescan reads.
SyncFixture::Options StartingLater() {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.debug_switch += "client_task_mgr_debug=7\n";
    return options;
}

bool ShowsError(SyncFixture& sync, int code) {
    const std::vector<int> errors = sync.ui().Errors();
    return std::find(errors.begin(), errors.end(), code) != errors.end();
}

// The filler of a real full disk stays local (the filter keeps *.tmp).
bool IsFiller(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0; }

// What each path may hold locally at any moment: a file is either not there
// yet or one of the versions it had, never a part of one.
class Versions {
public:
    void Allow(const std::string& path, const std::string& content) { allowed_[path].insert(content); }
    // Must exist throughout (a file that was here before the fault).
    void Keep(const std::string& path) { kept_.insert(path); }

    // Adds what is wrong now to |faults|.
    void Check(const SyncFixture& sync, std::set<std::string>& faults) const {
        for (const auto& [path, contents] : allowed_) {
            if (!sync.ExistsLocal(path)) {
                if (kept_.count(path)) faults.insert(path + " was removed");
                continue;
            }
            if (!contents.count(sync.ReadLocal(path))) faults.insert(path + " holds a part or a mix");
        }
    }

private:
    std::map<std::string, std::set<std::string>> allowed_;
    std::set<std::string> kept_;
};

// Polls until the UI shows |code|, checking |versions| at every look.
testing::AssertionResult ShowsErrorKeepingVersions(SyncFixture& sync, int code, const Versions& versions) {
    std::set<std::string> faults;
    const bool shown = SyncFixture::WaitUntil([&] {
        versions.Check(sync, faults);
        return ShowsError(sync, code);
    });
    versions.Check(sync, faults);
    if (!faults.empty()) return testing::AssertionFailure() << "while the disk was full: " << *faults.begin();
    if (!shown) return testing::AssertionFailure() << "the UI never showed error " << code;
    return testing::AssertionSuccess();
}

// Nothing was set aside: every event was carried out in the end.
testing::AssertionResult NothingSetAside(const SyncFixture& sync) {
    for (const std::string& row : sync.FileStatusRows()) {
        const std::string path = row.substr(0, row.rfind('='));
        if (row.size() > 2 && row.compare(row.size() - 2, 2, "=3") == 0 && !IsFiller(path))
            return testing::AssertionFailure() << "set aside: " << row;
    }
    const std::string listed = ReadFileText(sync.ExcepList());
    if (listed.find('/') != std::string::npos) return testing::AssertionFailure() << "listed: " << listed;
    return testing::AssertionSuccess();
}

// Three synced files, then (daemon stopped) a new version of each and
// twelve new files on the share; |versions| learns what each may hold.
void ShareMovesOn(SyncFixture& sync, Versions& versions, size_t new_size) {
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/old" + std::to_string(i) + ".txt";
        const std::string first = "first version " + std::to_string(i) + "\n";
        sync.PutShare(path, first);
        versions.Allow(path, first);
        versions.Keep(path);
    }
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopDaemon();
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/old" + std::to_string(i) + ".txt";
        const std::string second = RandomBytes(new_size, 100 + i);
        sync.PutShare(path, second, kNewerMtime);
        versions.Allow(path, second);
    }
    for (int i = 0; i < 12; ++i) {
        const std::string path = "/new/f" + std::to_string(i) + ".bin";
        const std::string content = RandomBytes(new_size + i, i);
        sync.PutShare(path, content);
        versions.Allow(path, content);
    }
}

TEST(DiskFaultE2E, ADiskFullWhileDownloadingDamagesNothingAndCatchesUpWithoutARestart) {
    SyncFixture sync(StartingLater());
    Versions versions;
    ShareMovesOn(sync, versions, 20 * kKiB);
    // Every write into the working directory fails for a while.
    sync.SetDaemonEnvironment({FaultsVariable("write:ENOSPC:*/.ZevolanWorkingDirectory/*:40")});
    sync.StartDaemon();

    EXPECT_TRUE(ShowsErrorKeepingVersions(sync, -SYNC_ERR_DISK_FULL, versions)) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.DaemonAlive());
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_TRUE(NothingSetAside(sync));
    EXPECT_TRUE(sync.WorkingDirectoryLeftovers().empty());
    // The log names what waits.
    EXPECT_NE(sync.Log().find("waits for space"), std::string::npos);
}

TEST(DiskFaultE2E, ARealFullWatchFolderDamagesNothingAndCatchesUpOnceThereIsSpace) {
    SyncFixture sync(StartingLater());
    SmallFileSystem disk(sync.watch(), 2 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    Versions versions;
    ShareMovesOn(sync, versions, 48 * kKiB);
    ASSERT_TRUE(disk.FillLeaving(96 * kKiB));
    sync.StartDaemon();

    EXPECT_TRUE(ShowsErrorKeepingVersions(sync, -SYNC_ERR_DISK_FULL, versions)) << sync.Log();
    disk.Free();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.DaemonAlive());
    EXPECT_TRUE(sync.TreesMatch(IsFiller));
    EXPECT_TRUE(NothingSetAside(sync));
    EXPECT_TRUE(sync.WorkingDirectoryLeftovers().empty());
}

// The event database, the file-status database, the signatures and the
// exception list all live in the database folder.
TEST(DiskFaultE2E, AFullDatabaseFolderStopsSyncingWithAnErrorLosesNoRecordAndCarriesOn) {
    SyncFixture sync(StartingLater());
    SmallFileSystem disk(sync.layout().db(), 4 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    for (int i = 0; i < 3; ++i) sync.PutShare("/before" + std::to_string(i) + ".txt", "before\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    const SqlProbe events(sync.EventDb());
    const std::string kRecords = "SELECT path, syncID, fileCheckSum FROM eventinfo ORDER BY path";
    const auto before = events.Rows(kRecords);
    ASSERT_EQ(before.size(), 3u);

    ASSERT_TRUE(disk.FillLeaving(0));
    for (int i = 0; i < 8; ++i) sync.PutShare("/after" + std::to_string(i) + ".bin", RandomBytes(30 * kKiB, i));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShowsError(sync, -SYNC_ERR_DISK_FULL); })) << sync.Log();
    // Nothing recorded is lost meanwhile, and the sync id does not pass
    // what is recorded.
    const auto during = events.Rows(kRecords);
    for (const auto& row : before) EXPECT_NE(std::find(during.begin(), during.end(), row), during.end());

    disk.Free();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.DaemonAlive());
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_TRUE(sync.ConflictCopies().empty());
    EXPECT_TRUE(NothingSetAside(sync));
    EXPECT_EQ(events.Rows(kRecords).size(), 11u);

    // Still the same after a restart: nothing is fetched or sent again.
    const size_t requests = sync.server().RequestLogLines().size();
    sync.RestartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    size_t transfers = 0;
    const auto lines = sync.server().RequestLogLines();
    for (size_t i = requests; i < lines.size(); ++i) {
        if (lines[i].rfind("SCMD_EVT_SEND\t", 0) == 0 || lines[i].rfind("SCMD_EVT_RECV_2\t", 0) == 0) ++transfers;
    }
    EXPECT_EQ(transfers, 0u) << sync.Log();
}

TEST(DiskFaultE2E, AFullSignatureFolderMakesDownloadsWaitNotGiveUp) {
    SyncFixture sync(StartingLater());
    Versions versions;
    ShareMovesOn(sync, versions, 10 * kKiB);
    sync.SetDaemonEnvironment({FaultsVariable("write:ENOSPC:*/sign/*:40;create:ENOSPC:*/sign/*:40")});
    sync.StartDaemon();

    EXPECT_TRUE(ShowsErrorKeepingVersions(sync, -SYNC_ERR_DISK_FULL, versions)) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_TRUE(sync.ConflictCopies().empty());
    EXPECT_TRUE(NothingSetAside(sync));
}

// A first start on a full disk remembers the folder's id but cannot mark
// the folder: once it can, the folder is still taken as the one.
TEST(DiskFaultE2E, AFirstStartThatCannotMarkTheFolderTakesItOnceItCan) {
    SyncFixture sync(StartingLater());
    sync.WriteLocal("/here.txt", "made before the first start\n");
    sync.SetDaemonEnvironment({FaultsVariable("write:ENOSPC:*/folder-id*:6")});
    sync.StartDaemon();

    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/here.txt", "made before the first start\n"); }))
        << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

struct FullUploadCase {
    const char* name;
    // Fill a real tmpfs watch folder instead of injecting |rules|.
    bool real_disk;
    const char* rules;
    size_t size;
};

class UploadOnAFullDisk : public testing::TestWithParam<FullUploadCase> {};

TEST_P(UploadOnAFullDisk, SendsNothingKeepsTheFileAndRetries) {
    const FullUploadCase& param = GetParam();
    SyncFixture sync(StartingLater());
    std::unique_ptr<SmallFileSystem> disk;
    if (param.real_disk) {
        disk = std::make_unique<SmallFileSystem>(sync.watch(), 2 * kMiB);
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
    }
    const std::string content = RandomBytes(param.size, 7);
    sync.WriteLocal("/big.bin", content, kFixtureMtime);
    if (param.real_disk) {
        ASSERT_TRUE(disk->FillLeaving(64 * kKiB));
    } else {
        sync.SetDaemonEnvironment({FaultsVariable(param.rules)});
    }
    sync.StartDaemon();

    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShowsError(sync, -SYNC_ERR_DISK_FULL); })) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/big.bin"), content);
    if (param.real_disk) {
        EXPECT_TRUE(sync.Requests("SCMD_EVT_RECV_2", "/big.bin").empty());
        disk->Free();
    }
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch(IsFiller));
    // One request, with the whole file: nothing went while the copy failed.
    EXPECT_EQ(sync.Requests("SCMD_EVT_RECV_2", "/big.bin").size(), 1u);
    EXPECT_EQ(ReadFileText(sync.ShareFile("/big.bin")), content);
    struct stat st;
    ASSERT_EQ(lstat(sync.Local("/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kFixtureMtime)) << "the local file's time changed";
    EXPECT_TRUE(NothingSetAside(sync));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadOnAFullDisk,
    testing::Values(FullUploadCase{"CopyInjected", false, "write:ENOSPC:*/.ZevolanWorkingDirectory/??????:20", 512 * kKiB},
                    FullUploadCase{"CopyOnARealTmpfs", true, "", 512 * kKiB},
                    // Large enough to be signed on a thread of its own.
                    FullUploadCase{"SignatureOfALargeCopy", false, "write:ENOSPC:*/sign/*:20", 5 * kMiB}),
    [](const testing::TestParamInfo<FullUploadCase>& info) { return info.param.name; });

TEST(DiskFaultE2E, AFileThatCannotBeReadIsSetAsideAndNamedWhileTheRestSyncs) {
    SyncFixture sync(StartingLater());
    sync.WriteLocal("/bad.bin", RandomBytes(40 * kKiB, 1));
    sync.WriteLocal("/good.txt", "good\n");
    sync.WriteLocal("/dir/also-good.txt", "also good\n");
    sync.PutShare("/from-share.txt", "from the share\n");
    sync.SetDaemonEnvironment({FaultsVariable("read:EIO:*/bad.bin")});
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitStartupRescan()) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(sync.TreesMatch([](const std::string& path) { return path == "/bad.bin"; }));
    EXPECT_FALSE(fs::exists(sync.ShareFile("/bad.bin")));
    EXPECT_TRUE(sync.Requests("SCMD_EVT_RECV_2", "/bad.bin").empty());
    EXPECT_NE(ReadFileText(sync.ExcepList()).find("/bad.bin"), std::string::npos);
    const std::vector<std::string> rows = sync.FileStatusRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), sync.Local("/bad.bin") + "=3"), rows.end());
    // The log names the file and why.
    const std::string log = sync.Log();
    EXPECT_NE(log.find("setting"), std::string::npos);
    EXPECT_NE(log.find("/bad.bin"), std::string::npos);
}

}  // namespace

namespace {

TEST(DiskFaultE2E, UploadsIntoAFullDatabaseFolderAreRecordedOnceThereIsSpace) {
    SyncFixture::Options live;
    live.watch_events = true;
    live.start_daemon = false;
    SyncFixture sync(live);
    SmallFileSystem disk(sync.layout().db(), 4 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    sync.PutShare("/synced.txt", "synced\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    ASSERT_TRUE(sync.WaitDetecting()) << sync.Log();

    ASSERT_TRUE(disk.FillLeaving(0));
    for (int i = 0; i < 4; ++i) sync.WriteLocal("/local" + std::to_string(i) + ".bin", RandomBytes(20 * kKiB, 50 + i));
    sync.WriteLocal("/synced.txt", "changed here\n");
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShowsError(sync, -SYNC_ERR_DISK_FULL); })) << sync.Log();

    disk.Free();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    EXPECT_TRUE(sync.ConflictCopies().empty()) << sync.Log();
    EXPECT_TRUE(NothingSetAside(sync));
    const SqlProbe events(sync.EventDb());
    EXPECT_EQ(events.Value("SELECT count(*) FROM eventinfo"), "5");
}

// Sent and confirmed, but the record cannot be written: the next attempt
// must not take the server's copy for someone else's.
TEST(DiskFaultE2E, AnUploadWhoseRecordCannotBeWrittenIsRecordedLaterWithoutAConflict) {
    SyncFixture sync(StartingLater());
    for (int i = 0; i < 3; ++i) sync.WriteLocal("/mine" + std::to_string(i) + ".bin", RandomBytes(10 * kKiB, 70 + i));
    sync.SetDaemonEnvironment({FaultsVariable("write:ENOSPC:*/event-db.sqlite:9")});
    sync.StartDaemon();

    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShowsError(sync, -SYNC_ERR_DISK_FULL); })) << sync.Log();
    ASSERT_TRUE(sync.WaitStartupRescan()) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch()) << sync.Log();
    EXPECT_TRUE(sync.ConflictCopies().empty()) << sync.Log();
    EXPECT_TRUE(NothingSetAside(sync));
    EXPECT_EQ(SqlProbe(sync.EventDb()).Value("SELECT count(*) FROM eventinfo"), "3");
}

// A start while the database folder is full: nothing is synced without
// the records (every file would look new), and once there is space the
// daemon goes on without a restart.
TEST(DiskFaultE2E, AStartOnAFullDatabaseFolderWaitsForSpaceWithoutSyncingBlind) {
    SyncFixture sync(StartingLater());
    SmallFileSystem disk(sync.layout().db(), 4 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    sync.PutShare("/synced.txt", "synced\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopDaemon();
    const size_t requests = sync.server().RequestLogLines().size();
    // Changes on both sides while it was stopped.
    sync.PutShare("/from-share.txt", "from the share\n");
    sync.WriteLocal("/synced.txt", "changed here\n");
    sync.WriteLocal("/new-here.txt", "new here\n");
    ASSERT_TRUE(disk.FillLeaving(0));
    sync.StartDaemon();

    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShowsError(sync, -SYNC_ERR_DISK_FULL); })) << sync.Log();
    EXPECT_TRUE(sync.DaemonAlive());
    EXPECT_EQ(sync.server().RequestLogLines().size(), requests) << "synced without its records";
    disk.Free();
    // The start-up rescan's uploads may follow the first idle look.
    EXPECT_TRUE(sync.WaitTreesMatch()) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.ConflictCopies().empty());
    EXPECT_TRUE(NothingSetAside(sync));
    EXPECT_EQ(sync.StopDaemon(), 0);
}

}  // namespace
