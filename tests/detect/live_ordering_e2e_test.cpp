// Orders of events between the detector, the rescans and the workers, end
// to end with sync-test-server, fsevent-daemon and sync-daemon: whatever
// arrives first, nothing the user keeps leaves the share.
#include "LocalName.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kRemoveCommand = "SCMD_EVT_REMOVE";
// The expander's lines, which name each fetch-back it asks for.
constexpr const char* kExpanderDebug = "expander_debug=7\n";
constexpr const char* kFetchBackLine = "PushDownloadEvent";
// Downloads this slow keep the start-up rescan's fetch-backs queued while
// a later rescan runs.
constexpr const char* kSlowDownloads = "download delay 2000 always";

SyncFixture::Options Live() {
    SyncFixture::Options options;
    options.watch_events = true;
    return options;
}

std::string Content(int i) { return "content of file " + std::to_string(i); }

// ---------------------------------------------------------------------------
// Files removed while the daemon was stopped come back, whatever rescan
// follows the start-up one while their fetch-backs wait.

struct LateRescan {
    const char* name;
    // Where the files live: a rescan of this subtree is what follows.
    const char* folder;
    // The event daemon's arguments at the restart.
    std::vector<std::string> event_daemon_args;
    // The event daemon comes up only once the fetch-backs are queued (its
    // registration asks for a rescan of the whole folder); otherwise it
    // runs from the start.
    bool event_daemon_late;
};

class FetchBackOrder : public testing::TestWithParam<LateRescan> {};

INSTANTIATE_TEST_SUITE_P(
    , FetchBackOrder,
    testing::Values(
        LateRescan{"event_daemon_registers_late", "/docs", {}, true},
        // Only the watch folder itself gets a watch: each folder below is
        // reported as dropped events, and rescanned on its own.
        LateRescan{"events_dropped_under_a_folder", "/docs", {"--max-watches", "1"}, false}),
    [](const testing::TestParamInfo<LateRescan>& info) { return std::string(info.param.name); });

TEST_P(FetchBackOrder, FilesRemovedWhileStoppedAreFetchedBackNotRemovedFromTheShare) {
    constexpr int kFiles = 20;
    constexpr int kRemoved = 10;
    const LateRescan& c = GetParam();
    SyncFixture::Options options = Live();
    options.debug_switch += kExpanderDebug;
    SyncFixture sync(options);
    ASSERT_TRUE(sync.WaitIdle());
    ASSERT_TRUE(sync.WaitDetecting());
    const std::string folder = c.folder;
    for (int i = 0; i < kFiles; ++i) sync.WriteLocal(folder + "/f" + std::to_string(i) + ".txt", Content(i));
    ASSERT_TRUE(SyncFixture::WaitUntil([&] {
        for (int i = 0; i < kFiles; ++i) {
            if (!sync.ShareHolds(folder + "/f" + std::to_string(i) + ".txt", Content(i))) return false;
        }
        return true;
    }));
    ASSERT_TRUE(sync.WaitIdle());

    sync.StopDaemon();
    sync.events()->Stop();
    for (int i = 0; i < kRemoved; ++i) sync.RemoveLocal(folder + "/f" + std::to_string(i) + ".txt");
    sync.server().SetFaults(kSlowDownloads);
    sync.events()->SetExtraArgs(c.event_daemon_args);
    if (!c.event_daemon_late) {
        ASSERT_TRUE(sync.events()->Start());
    }
    sync.StartDaemon();
    ASSERT_TRUE(WaitForText(sync.layout().log_path(), kFetchBackLine));
    if (c.event_daemon_late) {
        ASSERT_TRUE(sync.events()->Start());
    }

    EXPECT_TRUE(SyncFixture::WaitUntil([&] {
        for (int i = 0; i < kRemoved; ++i) {
            if (!sync.ExistsLocal(folder + "/f" + std::to_string(i) + ".txt")) return false;
        }
        return true;
    }, 30000));
    sync.server().SetFaults("");
    ASSERT_TRUE(sync.WaitIdle());
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".txt";
        SCOPED_TRACE(path);
        EXPECT_TRUE(sync.Requests(kRemoveCommand, path).empty());
        EXPECT_TRUE(sync.ShareHolds(path, Content(i)));
        EXPECT_EQ(sync.ReadLocal(path), Content(i));
    }
    EXPECT_TRUE(sync.TreesMatch());
    if (HasFailure()) ADD_FAILURE() << sync.Log();
}

// ---------------------------------------------------------------------------
// The daemon's own renames come back from the event daemon: they are not
// the user's removals.

TEST(OwnRenameEcho, AConflictCopyAfterARefusedUploadLeavesTheOriginalOnTheShare) {
    SyncFixture sync(Live());
    ASSERT_TRUE(sync.WaitIdle());
    ASSERT_TRUE(sync.WaitDetecting());
    sync.WriteLocal("/report.txt", "as synced");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds("/report.txt", "as synced"); }));
    ASSERT_TRUE(sync.WaitIdle());

    // The server refuses the edit as a conflict: the edit is kept aside
    // under a conflict-copy name, and that rename reaches the detector.
    sync.server().SetFaults("upload respond 9 at /report.txt");
    sync.WriteLocal("/report.txt", "edited here");
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ConflictCopies().size() == 1; }));
    const std::string copy = sync.ConflictCopies().front();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds(copy, "edited here"); }));
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ExistsLocal("/report.txt"); }));
    ASSERT_TRUE(sync.WaitIdle());

    EXPECT_TRUE(sync.Requests(kRemoveCommand, "/report.txt").empty());
    EXPECT_TRUE(sync.ShareHolds("/report.txt", "as synced"));
    EXPECT_EQ(sync.ReadLocal("/report.txt"), "as synced");
    EXPECT_EQ(sync.ReadLocal(copy), "edited here");
    EXPECT_TRUE(sync.TreesMatch());
    if (HasFailure()) ADD_FAILURE() << sync.Log();
}

// ---------------------------------------------------------------------------
// A rename between a name the daemon can sync and one it cannot: each half
// is judged on its own.

// The file-status row of |path| ("" without one).
std::string StatusOf(const SyncFixture& sync, const std::string& path) {
    const std::string key = sync.Local(path) + "=";
    for (const std::string& row : sync.FileStatusRows()) {
        if (row.compare(0, key.size(), key) == 0) return row.substr(key.size());
    }
    return "";
}

bool ShareLacks(const SyncFixture& sync, const std::string& path) {
    struct stat st;
    return lstat(sync.ShareFile(path).c_str(), &st) != 0;
}

constexpr const char* kNotSupported = "3";

// A line of |log| holding both texts.
bool LogHasLine(const std::string& log, const std::string& first, const std::string& second) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
    }
    return false;
}

struct HalfRename {
    const char* name;
    std::string from;
    std::string to;
    // Which side the daemon can sync.
    bool from_sound;
    bool to_sound;
};

TEST(UnsupportedRenameHalf, TheSoundHalfIsSyncedAndTheOtherMarkedNotSupported) {
    const HalfRename cases[] = {
        {"from_a_control_byte", "/bad\x01name.txt", "/good.txt", false, true},
        {"to_a_control_byte", "/ok.txt", "/ok\x01.txt", true, false},
        {"from_invalid_utf8", "/caf\xe9.txt", "/cafe.txt", false, true},
        {"to_invalid_utf8", "/fine.txt", "/fin\xff.txt", true, false},
    };
    SyncFixture sync(Live());
    ASSERT_TRUE(sync.WaitIdle());
    ASSERT_TRUE(sync.WaitDetecting());
    for (const HalfRename& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string("content of ") + c.name;
        sync.WriteLocal(c.from, content);
        if (c.from_sound) {
            ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds(c.from, content); }));
        } else {
            // Seen live, it is badged as not supported at once.
            EXPECT_TRUE(SyncFixture::WaitUntil([&] { return StatusOf(sync, c.from) == kNotSupported; }));
        }
        ASSERT_TRUE(sync.WaitIdle());

        ASSERT_EQ(rename(sync.Local(c.from).c_str(), sync.Local(c.to).c_str()), 0);
        if (c.to_sound) {
            EXPECT_TRUE(SyncFixture::WaitUntil([&] { return sync.ShareHolds(c.to, content); }));
            EXPECT_TRUE(SyncFixture::WaitUntil([&] { return StatusOf(sync, c.from).empty(); }));
        } else {
            EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ShareLacks(sync, c.from); }));
            EXPECT_TRUE(SyncFixture::WaitUntil([&] { return StatusOf(sync, c.to) == kNotSupported; }));
        }
        ASSERT_TRUE(sync.WaitIdle());
        const std::string unsupported = c.to_sound ? c.from : c.to;
        EXPECT_TRUE(LogHasLine(sync.Log(), "[WARNING]", "'" + PrintableName(sync.Local(unsupported)) + "' is not supported"));
    }
    // A restart brings back nothing the user renamed away.
    sync.RestartDaemon();
    ASSERT_TRUE(sync.WaitStartupRescan());
    ASSERT_TRUE(sync.WaitIdle());
    for (const HalfRename& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sync.ExistsLocal(c.from));
        EXPECT_TRUE(sync.ExistsLocal(c.to));
        EXPECT_TRUE(ShareLacks(sync, c.from));
        EXPECT_EQ(ShareLacks(sync, c.to), !c.to_sound);
    }
    if (HasFailure()) ADD_FAILURE() << sync.Log();
}

}  // namespace
