// A server that misbehaves, a watch folder that goes away, links that
// point outside: each leaves the folder consistent, touches nothing
// outside it, and the two sides converge once the fault is lifted.
#include "ErrorCodes.h"
#include "Event.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A link is never uploaded: its conflict copy stays here.
bool LocalOnly(const std::string& path) { return InFixtureConflictCopy(path); }

// The base sync ids the daemon asked downloads of |path| against.
std::vector<std::string> DownloadBases(SyncFixture& sync, const std::string& path) {
    std::vector<std::string> bases;
    for (const std::string& line : sync.server().RequestLogLines()) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        if (fields.size() == 7 && fields[0] == "SCMD_EVT_SEND" && fields[2] == path) bases.push_back(fields[4]);
    }
    return bases;
}

// The syncer's failed pulls so far: each is followed by a wait.
size_t FailedPulls(const SyncFixture& sync) {
    const std::string log = sync.Log();
    size_t count = 0;
    for (size_t at = log.find("PullEvent: fail to"); at != std::string::npos; at = log.find("PullEvent: fail to", at + 1))
        ++count;
    return count;
}

// Milliseconds until |path| exists locally, or -1 after |timeout_ms|.
long MsUntilLocal(const SyncFixture& sync, const std::string& path, int timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    if (!SyncFixture::WaitUntil([&] { return sync.ExistsLocal(path); }, timeout_ms)) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Far below the long wait of these tests, far above a few short waits.
constexpr int kFoundWithinMs = 15000;

SyncFixture::Options StartingLater(std::vector<std::string> server_args = {}) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.server_args = std::move(server_args);
    return options;
}

TEST(FaultE2E, AConnectionClosedInThePayloadIsRetried) {
    SyncFixture sync(StartingLater({"--fault", "download close-after 5000 x2"}));
    const std::string content(100000, 'p');
    sync.PutShare("/payload.bin", content);
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(DownloadBases(sync, "/payload.bin").size(), 3u);
    // Nothing half-received is left behind.
    EXPECT_TRUE(sync.WorkingDirectoryLeftovers().empty());
}

TEST(FaultE2E, AListWithABadSequenceIdIsPulledAgain) {
    SyncFixture sync(StartingLater({"--fault", "pull bad-seqid"}));
    sync.PutShare("/one.txt", "1");
    sync.PutShare("/two.txt", "2");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_NE(sync.Log().find("ReadEvents: Bad sequence id. Expect 1 but read 2"), std::string::npos);
}

TEST(FaultE2E, ADotDotPathInAPullCostsOnlyItsOwnEvent) {
    SyncFixture sync(StartingLater({"--fault", "pull dotdot-path"}));
    sync.PutShare("/escape.txt", "must not leave the folder\n");
    const uint64_t last = sync.PutShare("/fine.txt", "fine\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_EQ(sync.StoredSyncId(), last);
    EXPECT_EQ(sync.ReadLocal("/fine.txt"), "fine\n");
    EXPECT_FALSE(sync.ExistsLocal("/escape.txt"));
    EXPECT_FALSE(fs::exists(sync.layout().dir() / "escape.txt"));
    EXPECT_NE(sync.Log().find("refusing the event of sync id"), std::string::npos);

    // The path's next change arrives as usual.
    sync.PutShare("/escape.txt", "now it may come\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

TEST(FaultE2E, ADownloadAnsweredForAnotherPathIsRetried) {
    SyncFixture sync(StartingLater({"--fault", "download dotdot-path"}));
    sync.PutShare("/asked.txt", "asked\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_FALSE(fs::exists(sync.layout().dir() / "asked.txt"));
    EXPECT_EQ(DownloadBases(sync, "/asked.txt").size(), 2u);
}

TEST(FaultE2E, ADeltaThatDoesNotVerifyIsFetchedWholeNext) {
    SyncFixture sync;
    std::string content(200000, 'd');
    const uint64_t first = sync.PutShare("/doc.bin", content);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.server().SetFaults("download bad-checksum");
    content[1000] = 'X';
    sync.PutShare("/doc.bin", content, kFixtureMtime + 60);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(DownloadBases(sync, "/doc.bin"), (std::vector<std::string>{"0", std::to_string(first), "0"}));
}

TEST(FaultE2E, AChangeThatNeverVerifiesIsSetAsideUntilTheNextStart) {
    SyncFixture sync(StartingLater());
    sync.server().SetFaults("download bad-checksum always");
    sync.PutShare("/stubborn.txt", "never verifies\n");
    sync.StartDaemon();
    // Set aside: the sync id moves on, the file is not reported synced.
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/stubborn.txt"));
    EXPECT_EQ(sync.FileStatusRows(), std::vector<std::string>{sync.Local("/stubborn.txt") + "=3"});
    EXPECT_NE(ReadFileText(sync.ExcepList()).find("/stubborn.txt"), std::string::npos);

    sync.server().SetFaults("");
    sync.RestartDaemon();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ExistsLocal("/stubborn.txt"); })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    // The list is written once the event is done, just after the file is.
    EXPECT_TRUE(SyncFixture::WaitUntil(
        [&] { return ReadFileText(sync.ExcepList()).find("/stubborn.txt") == std::string::npos; }))
        << sync.Log();
}

TEST(FaultE2E, AServerStoppedAndStartedAgainIsFoundAgain) {
    SyncFixture sync;
    sync.PutShare("/before.txt", "before\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopServer();
    sync.PutShare("/meanwhile.txt", "meanwhile\n");
    // Let the daemon meet the closed port a few times.
    usleep(400000);
    sync.StartServer();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

TEST(FaultE2E, AServerBackAfterAWhileIsFoundWithinAFewShortWaits) {
    SyncFixture::Options options;
    // The loss is reported at once, so a flat wait would be the long one.
    options.conf = "retry_wait_ms=200\nlong_retry_wait_ms=120000\ndisconnect_grace_ms=0\n";
    SyncFixture sync(options);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopServer();
    // Several failures: the wait has grown past the short one by now.
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return FailedPulls(sync) >= 4; })) << sync.Log();
    sync.StartServer();
    sync.PutShare("/back.txt", "back\n");
    const long found_ms = MsUntilLocal(sync, "/back.txt", kFoundWithinMs);
    EXPECT_NE(found_ms, -1) << sync.Log();
    EXPECT_TRUE(sync.WaitIdle()) << sync.Log();
}

// The user's resume (2) and reload (4) end the wait for another try.
class RetryNow : public testing::TestWithParam<const char*> {};

TEST_P(RetryNow, ReachesAServerThatIsBackWithoutWaitingOutTheWait) {
    SyncFixture::Options options;
    options.conf = "retry_wait_ms=60000\nlong_retry_wait_ms=120000\ndisconnect_grace_ms=0\n";
    SyncFixture sync(options);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopServer();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return FailedPulls(sync) >= 1; })) << sync.Log();
    sync.StartServer();
    sync.PutShare("/now.txt", "now\n");
    sync.SendCommand(GetParam());
    EXPECT_NE(MsUntilLocal(sync, "/now.txt", kFoundWithinMs), -1) << sync.Log();
}

INSTANTIATE_TEST_SUITE_P(Commands, RetryNow, testing::Values("\x02", "\x04"));

TEST(FaultE2E, AMissingWatchFolderIsReportedAndNotMadeAgain) {
    SyncFixture sync;
    sync.PutShare("/first.txt", "first\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    const std::string away = sync.watch() + ".away";
    fs::rename(sync.watch(), away);
    sync.PutShare("/second.txt", "second\n");

    EXPECT_TRUE(SyncFixture::WaitUntil([&] {
        const std::vector<int> errors = sync.ui().Errors();
        return std::find(errors.begin(), errors.end(), -SYNC_ERR_FOLDER_MISSING) != errors.end();
    })) << sync.Log();
    EXPECT_FALSE(fs::exists(sync.watch()));
    fs::rename(away, sync.watch());
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
}

TEST(FaultE2E, ALinkInTheFolderNeverLeadsADownloadOutside) {
    TestDir outside;
    SyncFixture sync(StartingLater());
    fs::create_symlink(outside.path(), sync.Local("/link"));
    sync.PutShare("/link/x.txt", "inside the folder\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_EQ(CountEntries(outside.path()), 0u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(sync.Local("/link"))));
    EXPECT_TRUE(sync.TreesMatch(LocalOnly));
    ASSERT_EQ(sync.ConflictCopies().size(), 1u);
    EXPECT_TRUE(fs::is_symlink(sync.Local(sync.ConflictCopies()[0])));
}

TEST(FaultE2E, ALinkInTheFolderNeverLeadsARemovalOutside) {
    TestDir outside;
    SyncFixture::Options options;
    options.debug_switch += "client_task_mgr_debug=7\n";
    SyncFixture sync(options);
    sync.PutShare("/d/f.txt", "synced\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    // A rescan still to come would rightly take the link for a local change.
    ASSERT_TRUE(sync.WaitStartupRescan()) << sync.Log();
    // The synced folder becomes a link to a folder holding the same file.
    WriteFileText(outside / "f.txt", "synced\n");
    sync.RemoveLocal("/d");
    fs::create_symlink(outside.path(), sync.Local("/d"));
    sync.RemoveShare("/d/f.txt");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    EXPECT_EQ(ReadFileText(outside / "f.txt"), "synced\n");
    EXPECT_TRUE(fs::is_symlink(sync.Local("/d"))) << sync.Log();
}

TEST(FaultE2E, TheWorkingDirectoryIsNeverAServerPath) {
    SyncFixture sync(StartingLater());
    sync.PutShare("/.ZevolanWorkingDirectory/planted", "not ours to take\n");
    const uint64_t last = sync.PutShare("/ordinary.txt", "ordinary\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.StoredSyncId(), last);
    EXPECT_EQ(sync.ReadLocal("/ordinary.txt"), "ordinary\n");
    EXPECT_TRUE(sync.WorkingDirectoryLeftovers().empty());
}

}  // namespace
