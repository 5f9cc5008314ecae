// Live detection end to end: sync-test-server, fsevent-daemon and
// sync-daemon as real processes. Changes made in the watch folder while
// the daemon runs reach the share within seconds through the detector,
// never through a rescan; server changes land without being sent back.
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// "Within a few seconds" of a change on a loaded two-core machine.
constexpr int kLiveMs = 8000;
constexpr const char* kUploadCommand = "SCMD_EVT_RECV_2";
constexpr const char* kRemoveCommand = "SCMD_EVT_REMOVE";
constexpr const char* kOtherClient = "other-box";

SyncFixture::Options Live() {
    SyncFixture::Options options;
    options.watch_events = true;
    return options;
}

bool ShareLacks(const SyncFixture& sync, const std::string& path) {
    struct stat st;
    return lstat(sync.ShareFile(path).c_str(), &st) != 0;
}

// Log lines that tell of a rescan after the start-up one: the detector's
// own requests for one (events lost, daemon away) or a subtree rescan.
std::vector<std::string> RescanLines(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const char* mark : {"issue rescan", "rescanning the watch folder", "events dropped under"}) {
            if (line.find(mark) != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

void StartLive(SyncFixture& sync) {
    ASSERT_TRUE(sync.WaitIdle());
    ASSERT_TRUE(sync.WaitDetecting());
}

TEST(LiveSync, LocalChangesReachTheShareWithoutARescan) {
    SyncFixture sync(Live());
    ASSERT_NO_FATAL_FAILURE(StartLive(sync));
    // Moves in and out come from and go to a folder beside the watch folder.
    const fs::path outside = sync.layout().dir() / "outside";
    fs::create_directories(outside / "tree/sub");
    WriteFileText(outside / "in.txt", "moved in");
    WriteFileText(outside / "tree/sub/deep.txt", "deep");

    const struct {
        const char* what;
        std::function<void()> change;
        // The event path the detector must have handed on.
        std::string detected;
        std::function<bool()> on_share;
    } steps[] = {
        {"create", [&] { sync.WriteLocal("/a.txt", "first"); }, "/a.txt",
         [&] { return sync.ShareHolds("/a.txt", "first"); }},
        {"create in a new folder", [&] { sync.WriteLocal("/dir/b.txt", "bee"); }, "/dir/b.txt",
         [&] { return sync.ShareHolds("/dir/b.txt", "bee"); }},
        {"edit", [&] { sync.WriteLocal("/a.txt", "second, longer version"); }, "/a.txt",
         [&] { return sync.ShareHolds("/a.txt", "second, longer version"); }},
        {"rename", [&] { fs::rename(sync.Local("/a.txt"), sync.Local("/renamed.txt")); }, "/renamed.txt",
         [&] { return sync.ShareHolds("/renamed.txt", "second, longer version") && ShareLacks(sync, "/a.txt"); }},
        {"move a file in", [&] { fs::rename(outside / "in.txt", sync.Local("/dir/in.txt")); }, "/dir/in.txt",
         [&] { return sync.ShareHolds("/dir/in.txt", "moved in"); }},
        {"move a folder in", [&] { fs::rename(outside / "tree", sync.Local("/tree")); }, "/tree",
         [&] { return sync.ShareHolds("/tree/sub/deep.txt", "deep"); }},
        {"move a file out", [&] { fs::rename(sync.Local("/dir/b.txt"), outside / "b.txt"); }, "/dir/b.txt",
         [&] { return ShareLacks(sync, "/dir/b.txt"); }},
        {"delete a file", [&] { sync.RemoveLocal("/renamed.txt"); }, "/renamed.txt",
         [&] { return ShareLacks(sync, "/renamed.txt"); }},
        {"delete a tree", [&] { sync.RemoveLocal("/tree"); }, "/tree", [&] { return ShareLacks(sync, "/tree"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_TRUE(SyncFixture::WaitUntil(step.on_share, kLiveMs)) << "not on the share within " << kLiveMs << " ms";
        EXPECT_TRUE(sync.DetectedLive(step.detected));
    }
    if (HasFailure()) ADD_FAILURE() << sync.Log();
    ASSERT_TRUE(sync.WaitIdle());
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(ReadFileText(outside / "b.txt"), "bee");
    EXPECT_EQ(RescanLines(sync.Log()), std::vector<std::string>());
}

// Workers that found nothing to do wait a poll's time; a local change
// must end that wait as a server change does, or a file written into a
// quiet folder would sit there for the whole poll.
TEST(LiveSync, ALocalChangeWakesIdleWorkers) {
    SyncFixture::Options options = Live();
    options.conf = "idle_poll_ms=600000\n";
    options.start_daemon = false;
    SyncFixture sync(options);
    sync.WriteLocal("/before.txt", "found by the start-up rescan");
    sync.StartDaemon();
    ASSERT_NO_FATAL_FAILURE(StartLive(sync));
    EXPECT_TRUE(sync.ShareHolds("/before.txt", "found by the start-up rescan"));
    for (const char* path : {"/one.txt", "/two.txt"}) {
        SCOPED_TRACE(path);
        sync.WriteLocal(path, path);
        EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds(path, path); }, kLiveMs));
    }
}

TEST(LiveSync, ServerChangesAreNotSentBack) {
    SyncFixture sync(Live());
    ASSERT_NO_FATAL_FAILURE(StartLive(sync));
    sync.PutShare("/s/one.txt", "one");
    sync.PutShare("/two.txt", "two");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ExistsLocal("/s/one.txt") && sync.ExistsLocal("/two.txt"); },
                                       kLiveMs));
    sync.MoveShare("/two.txt", "/moved.txt");
    sync.RemoveShare("/s/one.txt");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ExistsLocal("/moved.txt") && !sync.ExistsLocal("/s/one.txt"); },
                                       kLiveMs));
    // A local change after them: once it is on the share, an echo of the
    // server's changes would have been queued before it.
    sync.WriteLocal("/marker.txt", "local");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/marker.txt", "local"); }, kLiveMs));
    ASSERT_TRUE(sync.WaitIdle());
    EXPECT_TRUE(sync.TreesMatch());

    // Uploads show in the request log this way (a file written in two
    // steps may go up twice).
    EXPECT_FALSE(sync.Requests(kUploadCommand, "/marker.txt").empty());
    for (const char* path : {"/s", "/s/one.txt", "/two.txt", "/moved.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(sync.Requests(kUploadCommand, path).empty());
        EXPECT_TRUE(sync.Requests(kRemoveCommand, path).empty());
    }
}

// Both daemons' conflict copies, wherever they are.
std::vector<std::string> AllConflictCopies(const SyncFixture& sync) {
    std::vector<std::string> copies;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(sync.watch(), error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        for (const std::string& client : {std::string(kFixtureClient), std::string(kOtherClient)}) {
            if (name.find("_" + client + "_") != std::string::npos) copies.push_back(it->path().string());
        }
    }
    return copies;
}

TEST(LiveSync, TwoDaemonsEditedLiveConverge) {
    SyncFixture one(Live());
    SyncFixture::Options second = Live();
    second.share_of = &one;
    second.client = kOtherClient;
    SyncFixture two(second);
    ASSERT_NO_FATAL_FAILURE(StartLive(one));
    ASSERT_NO_FATAL_FAILURE(StartLive(two));

    one.WriteLocal("/shared.txt", "base");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return two.ExistsLocal("/shared.txt"); }, kLiveMs));
    ASSERT_TRUE(one.WaitIdle());
    ASSERT_TRUE(two.WaitIdle());

    // Edits on both sides at once: the same file changed, the same new
    // name made, and a file of each side's own.
    one.WriteLocal("/shared.txt", "edited on one");
    two.WriteLocal("/shared.txt", "edited on two");
    one.WriteLocal("/new.txt", "new on one");
    two.WriteLocal("/new.txt", "new on two");
    one.WriteLocal("/only-one/a.txt", "a");
    two.WriteLocal("/only-two/b.txt", "b");

    const bool converged = SyncFixture::WaitUntil(
        [&] { return AllConflictCopies(one).size() >= 2 && one.TreesMatch() && two.TreesMatch(); },
        SyncFixture::kIdleTimeoutMs);
    ASSERT_TRUE(one.WaitIdle());
    ASSERT_TRUE(two.WaitIdle());
    EXPECT_TRUE(converged);
    EXPECT_TRUE(one.TreesMatch());
    EXPECT_TRUE(two.TreesMatch());
    EXPECT_TRUE(one.ExistsLocal("/only-two/b.txt"));
    EXPECT_TRUE(two.ExistsLocal("/only-one/a.txt"));

    // No edit is lost: each name and its conflict copy hold both sides'.
    const struct {
        std::string name;
        std::multiset<std::string> contents;
    } kept[] = {
        {"shared", {"edited on one", "edited on two"}},
        {"new", {"new on one", "new on two"}},
    };
    for (const auto& expected : kept) {
        SCOPED_TRACE(expected.name);
        std::multiset<std::string> contents = {one.ReadLocal("/" + expected.name + ".txt")};
        for (const std::string& copy : AllConflictCopies(one)) {
            if (fs::path(copy).filename().string().rfind(expected.name + "_", 0) == 0) {
                contents.insert(ReadFileText(copy));
            }
        }
        EXPECT_EQ(contents, expected.contents);
    }
}

TEST(LiveSync, ChangesWhileTheEventDaemonIsAwayAreSyncedOnceItIsBack) {
    SyncFixture sync(Live());
    ASSERT_NO_FATAL_FAILURE(StartLive(sync));
    sync.WriteLocal("/kept.txt", "kept");
    sync.WriteLocal("/doomed.txt", "doomed");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/doomed.txt", "doomed"); }, kLiveMs));
    ASSERT_TRUE(sync.WaitIdle());

    sync.events()->Kill();
    ASSERT_TRUE(WaitForText(sync.layout().log_path(), "event daemon is dead\n"));
    sync.WriteLocal("/meanwhile.txt", "made while away");
    sync.WriteLocal("/kept.txt", "edited while away");
    sync.RemoveLocal("/doomed.txt");
    ASSERT_TRUE(sync.events()->Start());

    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/meanwhile.txt", "made while away"); }, kLiveMs));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/kept.txt", "edited while away"); }, kLiveMs));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShareLacks(sync, "/doomed.txt"); }, kLiveMs));
    if (HasFailure()) ADD_FAILURE() << sync.Log();
    // And live again afterwards.
    ASSERT_TRUE(sync.WaitDetecting());
    sync.WriteLocal("/after.txt", "after");
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/after.txt", "after"); }, kLiveMs));
    EXPECT_TRUE(sync.DetectedLive("/after.txt"));
    ASSERT_TRUE(sync.WaitIdle());
    EXPECT_TRUE(sync.TreesMatch());
}

}  // namespace
