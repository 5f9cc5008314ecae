// Server changes reaching the watch folder, seen from outside: the test
// server and the daemon as processes, the share changed through the
// server's subcommands, the result read from the folder, the daemon's
// databases, the server's request log and a fake UI.
#include "DaemonProcess.h"
#include "ErrorCodes.h"
#include "Event.h"
#include "RandomBytes.h"
#include "SyncFixture.h"
#include "UiChannelFormat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace {

ino_t InodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A round the syncer hands on in pieces (the client's limit) or pulls in
// pages (the server's) is one round to the UI: "up to date" only once the
// last piece is done, not between two of them; the stored id is the last.
// The start-up rescan of an empty folder ends long before a slow server
// answers the first pull: until it has, nothing is up to date.
TEST(DownloadE2E, AStartIsNotUpToDateBeforeTheServerAnswered) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.server_args = {"--fault", "pull delay 1500 x1"};
    SyncFixture sync(options);
    for (int i = 0; i < 3; ++i) sync.PutShare("/waiting-" + std::to_string(i) + ".txt", "on the server\n");
    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.TreesMatch(); })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] {
        const std::vector<int> statuses = sync.ui().Statuses();
        return !statuses.empty() && statuses.back() == 11;
    })) << sync.Log();
    const std::vector<int> statuses = sync.ui().Statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 11), 1) << testing::PrintToString(statuses);
}

TEST(DownloadE2E, ARoundInPiecesIsUpToDateOnlyAtItsEnd) {
    const struct {
        const char* name;
        std::string conf;
        std::vector<std::string> server_args;
    } cases[] = {
        {"client pieces of 2", "max_pull_events=2\n", {}},
        {"server pages of 3", "", {"--events-per-pull", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture::Options options;
        options.conf = c.conf;
        options.server_args = c.server_args;
        options.debug_switch += "client_task_mgr_debug=7\n";
        SyncFixture sync(options);
        // An empty share looks idle before the daemon began: its start-up
        // rescan and the states it tells come first.
        ASSERT_TRUE(sync.WaitStartupRescan()) << sync.Log();
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
        // Paused, the daemon pulls nothing: the whole round comes in one go.
        sync.SendCommand("\x03");
        ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.Log().find("TaskManager: now 12") != std::string::npos; }))
            << sync.Log();
        ASSERT_TRUE(SyncFixture::WaitUntil([&] {
            const std::vector<int> statuses = sync.ui().Statuses();
            return !statuses.empty() && statuses.back() == 11;
        })) << sync.Log();
        uint64_t last = 0;
        for (int i = 0; i < 7; ++i) last = sync.PutShare("/piece-" + std::to_string(i) + ".txt", "piece\n");
        const size_t before = sync.ui().Statuses().size();
        sync.SendCommand("\x02");
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
        ASSERT_TRUE(SyncFixture::WaitUntil([&] {
            const std::vector<int> statuses = sync.ui().Statuses();
            return !statuses.empty() && statuses.back() == 11;
        })) << sync.Log();
        EXPECT_TRUE(sync.TreesMatch());
        EXPECT_EQ(sync.StoredSyncId(), last);

        const std::vector<int> statuses = sync.ui().Statuses();
        const auto first_syncing = std::find(statuses.begin() + before, statuses.end(), 10);
        ASSERT_NE(first_syncing, statuses.end());
        EXPECT_EQ(std::count(first_syncing, statuses.end(), 11), 1) << testing::PrintToString(statuses);
    }
}

// A daemon not started yet with |workers| workers, and a server that
// answers pulls in pages of three events.
SyncFixture::Options PagesOfThree(int workers) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.conf = "worker_count=" + std::to_string(workers) + "\n";
    options.server_args = {"--events-per-pull", "3"};
    return options;
}

// /f0 ... /f9 on the share; the sync id of the last.
uint64_t PutTenFiles(SyncFixture& sync) {
    uint64_t last = 0;
    for (int i = 0; i < 10; ++i) last = sync.PutShare("/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    return last;
}

// Ten share files in pages of three, one worker held on the first file:
// the later pages are listed (and get their "syncing" rows) while it is
// held, and no page's sync id is stored before the held file is done.
TEST(DownloadE2E, TheWholeRoundIsListedWhileItsFirstPageIsHeld) {
    SyncFixture sync(PagesOfThree(1));
    sync.server().SetFaults("download delay 3000 always at /f0\n");
    const uint64_t last = PutTenFiles(sync);
    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.SyncingRows() == 10; })) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/f0"));
    EXPECT_EQ(sync.StoredSyncId(), 0u);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
}

// A daemon stopped while a listed round is under way stored no id past the
// file it had not done: started again, it gets every file.
TEST(DownloadE2E, AStopInTheMiddleOfAListedRoundLosesNothing) {
    SyncFixture sync(PagesOfThree(2));
    sync.server().SetFaults("download delay 4000 always at /f7\n");
    const uint64_t last = PutTenFiles(sync);
    sync.StartDaemon();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] { return sync.ExistsLocal("/f9"); })) << sync.Log();
    ASSERT_FALSE(sync.ExistsLocal("/f7"));
    sync.StopDaemon();
    EXPECT_LT(sync.StoredSyncId(), last);
    sync.server().SetFaults("");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
}

// A look-ahead pull the server refuses ends the listing: the pages listed
// before it are done and stored, and the refusal is shown as any pull's
// is. The first pull is held at the server while the refusal is put in
// place, so that the pull after it, the look-ahead, meets the refusal.
TEST(DownloadE2E, ARefusedLookAheadIsShownAndTheListedPagesAreKept) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.server_args = {"--events-per-pull", "3"};
    options.debug_switch = "worker_debug=6\nsyncer_debug=7\nconflict_checker_debug=6\nclient_task_mgr_debug=6\n";
    SyncFixture sync(options);
    sync.server().SetFaults("pull delay 2500 x1\n");
    uint64_t first_page = 0, last = 0;
    for (int i = 0; i < 6; ++i) {
        last = sync.PutShare("/f" + std::to_string(i), "file\n");
        if (i == 2) first_page = last;
    }
    sync.StartDaemon();
    ASSERT_TRUE(WaitForText(sync.layout().log_path(), "Syncer: pull event since 0")) << sync.Log();
    // The held pull reaches the server well within its delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sync.server().SetFaults("pull respond 13 x1\n");
    ASSERT_TRUE(WaitForText(sync.layout().log_path(),
                            "the look-ahead pull since " + std::to_string(first_page) + " failed"))
        << sync.Log();
    ASSERT_TRUE(SyncFixture::WaitUntil([&] {
        const std::vector<int> errors = sync.ui().Errors();
        return std::find(errors.begin(), errors.end(), -SYNC_ERR_DISABLED) != errors.end();
    })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
}

TEST(DownloadE2E, NewFilesAndFoldersArriveByteForByte) {
    SyncFixture sync;
    const struct {
        std::string path;
        std::string content;
    } files[] = {
        {"/empty", ""},
        {"/blocks/exactly-one-block.bin", RandomBytes(2048, 1)},
        {"/blocks/one-byte-more.bin", RandomBytes(2049, 2)},
        {"/big/three-mib.bin", RandomBytes(3 << 20, 3)},
        {"/caf\xc3\xa9/na\xc3\xafve r\xc3\xa9sum\xc3\xa9.txt", "accents in composed form\n"},
        {"/with blanks/a file name.txt", "blanks\n"},
        {"/hash#tag/#1.txt", "hashes\n"},
    };
    uint32_t mtime = kFixtureMtime;
    for (const auto& file : files) sync.PutShare(file.path, file.content, mtime += 3600);
    const uint64_t last = sync.MkdirShare("/nested/empty/folder");

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
    for (const std::string& row : sync.FileStatusRows()) EXPECT_EQ(row.substr(row.rfind('=')), "=1") << row;
    EXPECT_EQ(sync.FileStatusRows().size(), 15u);
    constexpr int32_t kAddedHere = EV_ADD | UiChannel::kAppliedHere;
    for (const auto& file : files) EXPECT_TRUE(sync.ui().WaitForFileEvent(kAddedHere, file.path)) << file.path;
    EXPECT_TRUE(sync.ui().WaitForFileEvent(kAddedHere, "/nested/empty/folder"));
}

TEST(DownloadE2E, AnEditOfALargeFileArrivesAsADelta) {
    SyncFixture sync;
    std::string content = RandomBytes(4 << 20, 7);
    const uint64_t first = sync.PutShare("/large.bin", content);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();

    content.replace(content.size() / 2, 13, "a small edit!");
    sync.PutShare("/large.bin", content, kFixtureMtime + 60);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    const auto downloads = sync.Requests("SCMD_EVT_SEND", "/large.bin");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0][4], "0");
    EXPECT_EQ(downloads[1][4], std::to_string(first));
    EXPECT_EQ(downloads[1][5], "1");
    EXPECT_LT(std::stoull(downloads[1][6]), content.size() / 50);
}

TEST(DownloadE2E, ALocalFileEqualToTheServersIsLeftInPlace) {
    SyncFixture::Options options;
    options.start_daemon = false;
    SyncFixture sync(options);
    sync.WriteLocal("/same.txt", "the same bytes on both sides\n");
    const ino_t before = InodeOf(sync.Local("/same.txt"));
    sync.PutShare("/same.txt", "the same bytes on both sides\n");
    sync.StartDaemon();

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(InodeOf(sync.Local("/same.txt")), before);
    EXPECT_TRUE(sync.ConflictCopies().empty());
}

TEST(DownloadE2E, ALocalNameInAnotherNormalFormIsNeverReplaced) {
    SyncFixture::Options options;
    options.start_daemon = false;
    SyncFixture sync(options);
    // The same name, decomposed ("e" and a combining accent).
    sync.WriteLocal("/cafe\xcc\x81.txt", "a local file\n");
    sync.PutShare("/caf\xc3\xa9.txt", "the server's file\n");
    sync.StartDaemon();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_EQ(sync.ReadLocal("/cafe\xcc\x81.txt"), "a local file\n");
    EXPECT_FALSE(sync.ExistsLocal("/caf\xc3\xa9.txt"));
    // The server's file is not supported here; so is the local one, once
    // the start-up rescan has looked at it.
    std::vector<std::string> rows = sync.FileStatusRows();
    const std::string local_row = sync.Local("/cafe\xcc\x81.txt") + "=3";
    rows.erase(std::remove(rows.begin(), rows.end(), local_row), rows.end());
    EXPECT_EQ(rows, std::vector<std::string>{sync.Local("/caf\xc3\xa9.txt") + "=3"});
}

TEST(DownloadE2E, ARestartGoesOnFromTheStoredSyncId) {
    SyncFixture sync;
    sync.PutShare("/before.txt", "before\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    sync.StopDaemon();
    const uint64_t last = sync.PutShare("/while-stopped.txt", "while stopped\n");
    sync.StartDaemon();

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
    // Only the new change travelled again.
    EXPECT_EQ(sync.Requests("SCMD_EVT_SEND", "/before.txt").size(), 1u);
}

// A pull longer than the setting is carried out in pieces, never refused:
// a refused pull would be asked again for ever with nothing applied.
TEST(DownloadE2E, APullOfMoreEventsThanTheSettingArrivesWhole) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.conf = "max_pull_events=3\n";
    SyncFixture sync(options);
    uint64_t last = 0;
    for (int i = 0; i < 5; ++i) last = sync.PutShare("/pulled-" + std::to_string(i) + ".txt", "file\n");
    sync.StartDaemon();

    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
    EXPECT_EQ(sync.Log().find("event count"), std::string::npos);

    // Later pulls as well.
    for (int i = 5; i < 9; ++i) last = sync.PutShare("/pulled-" + std::to_string(i) + ".txt", "file\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
}

TEST(DownloadE2E, DownloadedFilesAreNotPrivateLikeTheirTemporaryFiles) {
    SyncFixture sync;
    sync.PutShare("/new.txt", "new\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    struct stat st;
    ASSERT_EQ(stat(sync.Local("/new.txt").c_str(), &st), 0);
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    chmod(sync.Local("/new.txt").c_str(), 0600);
    sync.PutShare("/new.txt", "changed\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    ASSERT_EQ(stat(sync.Local("/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((sync.watch() + "/.ZevolanWorkingDirectory").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
