// sync-ui --plain over a real sync: the test server, the daemon sync-ui
// starts itself, and changes made on the share. What sync-ui prints is held
// against what reached the watch folder, the file-status database and the
// daemon's exit.
#include "DaemonProcess.h"
#include "SocketPeer.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;
// A download answer cut after this many bytes never completes for a file
// larger than it; small files get through.
constexpr const char* kCutLargeDownloads = "download close-after 20000 always";
constexpr const char* kCutHugeDownloads = "download close-after 150000 always";

class SyncUiSync : public ::testing::Test {
protected:
    // The server with the fixture's short waits and |conf| lines; sync-ui is
    // started by Run, so that a test can prepare the share first.
    void Prepare(const std::string& conf = std::string(), std::vector<std::string> server_args = {}) {
        SyncFixture::Options options;
        options.start_daemon = false;
        options.server_args = std::move(server_args);
        options.conf = "ui_port=" + std::to_string(PickFreePort()) + "\n" + conf;
        sync_ = std::make_unique<SyncFixture>(options);
    }

    // |local_events|: sync-ui runs its event daemon, so that changes made
    // in the watch folder reach the daemon while it runs.
    void Run(bool local_events = false) {
        std::vector<std::string> args{SYNC_UI_PATH, "--plain"};
        if (local_events) args.insert(args.end(), {"--fsevent-daemon", FSEVENT_DAEMON_PATH});
        args.push_back(sync_->layout().conf());
        ui_ = std::make_unique<DaemonProcess>(args, output_path());
    }

    std::string output_path() const { return sync_->layout().dir() / "sync-ui.out"; }
    std::string output() const { return ReadFileText(output_path()); }

    // Waits until sync-ui has printed |lines| in this order, each after the
    // one before it.
    testing::AssertionResult WaitInOrder(const std::vector<std::string>& lines) const {
        std::string missing;
        const bool found = SyncFixture::WaitUntil(
            [&] {
                const std::string text = output();
                size_t at = 0;
                for (const std::string& line : lines) {
                    at = text.find(line, at);
                    if (at == std::string::npos) {
                        missing = line;
                        return false;
                    }
                }
                return true;
            },
            kWaitMs);
        if (found) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no \"" << missing << "\" in order in:\n" << output();
    }
    testing::AssertionResult WaitOutput(const std::string& line) const { return WaitInOrder({line}); }

    // Quits by command line; sync-ui passes the daemon's clean exit on.
    void Quit() {
        ui_->Send("quit\n");
        EXPECT_EQ(ui_->WaitExit(kWaitMs), 0) << output();
        EXPECT_NE(output().find("sync-daemon exited with status 0"), std::string::npos) << output();
    }

    std::unique_ptr<SyncFixture> sync_;
    std::unique_ptr<DaemonProcess> ui_;
};

TEST_F(SyncUiSync, ReportsEachFileOfARealSyncAsItArrives) {
    Prepare();
    Run();
    // The daemon's start-up rescan tells the state it starts in.
    ASSERT_TRUE(WaitInOrder({"daemon registered", "state: syncing", "state: up to date"}));

    sync_->PutShare("/docs/report.txt", "first draft\n");
    sync_->PutShare("/notes.txt", "notes\n");
    sync_->MkdirShare("/empty");
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_TRUE(sync_->TreesMatch());
    for (const char* line :
         {"file: added here /docs/report.txt", "file: added here /notes.txt", "file: added here /empty"}) {
        EXPECT_TRUE(WaitInOrder({"state: up to date", "state: syncing", line, "state: up to date"})) << line;
    }

    sync_->RemoveShare("/notes.txt");
    ASSERT_TRUE(WaitOutput("file: removed here /notes.txt"));
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_FALSE(sync_->ExistsLocal("/notes.txt"));
    EXPECT_TRUE(sync_->TreesMatch());
    Quit();
}

// Each change is told with what happened and on which side it was carried
// out: a change on the share is carried out here, a local one on the server.
TEST_F(SyncUiSync, TellsWhatHappenedToEachFileAndOnWhichSide) {
    Prepare();
    Run(true);
    ASSERT_TRUE(WaitInOrder({"daemon registered", "state: syncing", "state: up to date"}));
    const struct {
        const char* what;
        std::function<void()> change;
        const char* line;
    } steps[] = {
        {"put on the share", [&] { sync_->PutShare("/docs/report.txt", "first draft\n"); },
         "file: added here /docs/report.txt"},
        {"changed on the share", [&] { sync_->PutShare("/docs/report.txt", "second draft\n", kFixtureMtime + 60); },
         "file: changed here /docs/report.txt"},
        {"removed on the share", [&] { sync_->RemoveShare("/docs/report.txt"); }, "file: removed here /docs/report.txt"},
        {"written here", [&] { sync_->WriteLocal("/mine.txt", "mine\n"); }, "file: added on the server /mine.txt"},
        {"edited here", [&] { sync_->WriteLocal("/mine.txt", "mine, edited\n"); },
         "file: changed on the server /mine.txt"},
        {"removed here", [&] { sync_->RemoveLocal("/mine.txt"); }, "file: removed on the server /mine.txt"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(WaitOutput(step.line)) << sync_->Log();
        ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    }
    EXPECT_TRUE(sync_->TreesMatch());
    // The server's echo of an upload tells nothing more.
    EXPECT_EQ(output().find("file: added here /mine.txt"), std::string::npos) << output();
    Quit();
}

// The progress lines of one round (without their time), from its first to
// its "up to date".
std::vector<std::string> ProgressLinesOfTheRound(const std::string& text) {
    const std::string progress = "progress: ";
    const std::string up_to_date = "state: up to date";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(progress);
        if (at == std::string::npos) {
            const bool ends_round = line.size() >= up_to_date.size() &&
                                    line.compare(line.size() - up_to_date.size(), up_to_date.size(), up_to_date) == 0;
            if (!lines.empty() && ends_round) break;
            continue;
        }
        lines.push_back(line.substr(at + progress.size()));
    }
    return lines;
}

// A first sync of a share the server lists in pages of three, each pull
// slow: the workers run dry between pages. The count goes on across the
// gaps ("so far"), a total still growing says so ("at least"), and nothing
// reads as finished before the round is. The gap after the first page and
// the first download of the second outlast a read of the UI each.
TEST_F(SyncUiSync, ARoundInPagesCountsOnAcrossItsGaps) {
    constexpr int kFiles = 12;
    Prepare("", {"--events-per-pull", "3"});
    for (int i = 0; i < kFiles; ++i) sync_->PutShare("/f" + std::to_string(i), "file\n");
    sync_->server().SetFaults("pull delay 2000 always\ndownload delay 1500 always at /f3\n");
    Run();
    ASSERT_TRUE(WaitInOrder({"progress: 12 done so far, 60 B", "state: up to date", "progress: nothing syncing"}));
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_TRUE(sync_->TreesMatch());

    const std::vector<std::string> lines = ProgressLinesOfTheRound(output());
    ASSERT_FALSE(lines.empty()) << output();
    const std::regex counted("([0-9]+) of (at least )?([0-9]+) done \\([0-9]+ syncing\\), [0-9]+ B of [0-9]+ B");
    const std::regex so_far("([0-9]+) done so far, [0-9]+ B");
    long last_done = 0;
    bool gap_seen = false, growth_seen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch match;
        long done = 0;
        if (std::regex_match(lines[i], match, so_far)) {
            done = std::stol(match[1]);
            gap_seen = true;
        } else {
            ASSERT_TRUE(std::regex_match(lines[i], match, counted)) << output();
            done = std::stol(match[1]);
            const bool at_least = match[2].matched;
            growth_seen |= at_least;
            // Only the round's first read cannot know that more follow.
            if (i > 0) {
                EXPECT_TRUE(at_least || std::stol(match[3]) == kFiles) << output();
            }
        }
        EXPECT_GE(done, last_done) << output();
        last_done = done;
    }
    EXPECT_EQ(last_done, kFiles);
    EXPECT_TRUE(gap_seen) << output();
    EXPECT_TRUE(growth_seen) << output();
    Quit();
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A file that differs from the share's at the first sync is kept as a
// conflict copy: one line on the UI, one note in the daemon's log, both
// naming the original and the copy.
TEST_F(SyncUiSync, TellsOfAConflictCopyOnceWithTheOriginalsName) {
    Prepare();
    sync_->PutShare("/notes/report.txt", "the share's version\n");
    sync_->WriteLocal("/notes/report.txt", "my version\n");
    Run();
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    const std::vector<std::string> copies = sync_->ConflictCopies();
    ASSERT_EQ(copies.size(), 1u) << sync_->Log();
    EXPECT_EQ(sync_->ReadLocal(copies[0]), "my version\n");
    const std::string told = "kept your version of /notes/report.txt as " + copies[0];
    ASSERT_TRUE(WaitOutput("conflict: " + told));
    EXPECT_EQ(Occurrences(output(), told), 1u) << output();
    const std::string log = sync_->Log();
    EXPECT_EQ(Occurrences(log, told), 1u) << log;
    EXPECT_NE(log.find("[NOTE] client-task-mgr"), std::string::npos) << log;
    Quit();
}

// The server refuses one file every time: that file is named with the
// refusal, then set aside, and nothing is told as the account's trouble.
TEST_F(SyncUiSync, ARefusedFileIsNamedAndNeverAnAccountError) {
    // Not tried again within the test once set aside.
    Prepare("max_event_attempts=2\nexcep_retry_ms=600000\n");
    sync_->server().SetFaults("upload respond 5 always at /fail/me.txt");
    sync_->WriteLocal("/fail/me.txt", "refused\n");
    sync_->WriteLocal("/ok.txt", "fine\n");
    Run();
    ASSERT_TRUE(WaitInOrder({"not synced: /fail/me.txt: refused by the server (code -13)",
                             "set aside: /fail/me.txt: refused by the server (code -13); tried again later"}))
        << sync_->Log();
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return ReadFileText(sync_->ShareFile("/ok.txt")) == "fine\n"; }));
    const std::string text = output();
    EXPECT_EQ(text.find("error: -13"), std::string::npos) << text;
    EXPECT_EQ(text.find("account"), std::string::npos) << text;
    Quit();
}

// One worker and downloads that cannot finish until the test lets them:
// every figure below is a state the sync rests in, not a moment caught.
TEST_F(SyncUiSync, CountsTheEntriesOfARoundWhileItRuns) {
    // The cut downloads are never set aside within the test.
    Prepare("worker_count=1\nmax_event_attempts=1000\n");
    sync_->PutShare("/old1.txt", "old\n");
    sync_->PutShare("/old2.txt", "old\n");
    Run();
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    ASSERT_TRUE(WaitOutput("file: added here /old2.txt"));

    // Paused, the daemon takes nothing in: the whole round arrives in one
    // pull once it resumes.
    ui_->Send("pause\n");
    ASSERT_TRUE(WaitForText(sync_->layout().log_path(), "TaskManager: now 12", kWaitMs));
    // The first download is slow to fail: the round is seen whole before
    // the worker gets past it.
    sync_->server().SetFaults(std::string(kCutLargeDownloads) + "\ndownload delay 1500 always at /large.bin\n");
    sync_->PutShare("/large.bin", std::string(50000, 'l'));
    sync_->RemoveShare("/old1.txt");
    sync_->RemoveShare("/old2.txt");
    sync_->PutShare("/huge.bin", std::string(200000, 'h'));
    ui_->Send("resume\n");

    // The two downloads keep being cut and tried again; the removals go
    // past them, and the UI names what is stuck. Bytes count the downloads
    // only, once each is whole.
    ASSERT_TRUE(WaitInOrder({"progress: 0 of 4 done (4 syncing), 0 B of 244.1 KiB",
                             "progress: 2 of 4 done (2 syncing), 0 B of 244.1 KiB"}));
    EXPECT_EQ(sync_->SyncingRows(), 2);
    EXPECT_TRUE(WaitOutput("not synced: /large.bin: -2 I/O error"));
    // /large.bin gets through, /huge.bin is still cut.
    sync_->server().SetFaults(kCutHugeDownloads);
    ASSERT_TRUE(WaitInOrder({"progress: 2 of 4 done (2 syncing)",
                             "progress: 3 of 4 done (1 syncing), 48.8 KiB of 244.1 KiB"}));
    EXPECT_TRUE(sync_->ExistsLocal("/large.bin"));
    EXPECT_FALSE(sync_->ExistsLocal("/old1.txt"));
    EXPECT_FALSE(sync_->ExistsLocal("/old2.txt"));
    EXPECT_EQ(sync_->SyncingRows(), 1);

    sync_->server().SetFaults("");
    ASSERT_TRUE(WaitInOrder({"progress: 3 of 4 done (1 syncing)", "file: added here /huge.bin",
                             "progress: nothing syncing"}));
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_TRUE(sync_->TreesMatch());
    Quit();
}

// A local file the start-up rescan finds brings its size along: the bytes
// to do count it before its upload is done, and once only after.
TEST_F(SyncUiSync, CountsTheBytesOfALocalFileFromTheStart) {
    Prepare();
    sync_->WriteLocal("/mine.bin", std::string(10000, 'm'));
    sync_->server().SetFaults("upload delay 1500 always at /mine.bin\n");
    Run();
    ASSERT_TRUE(WaitInOrder({"progress: 0 of 1 done (1 syncing), 0 B of 9.8 KiB", "file: added on the server /mine.bin",
                             "state: up to date", "progress: nothing syncing"}));
    EXPECT_EQ(output().find("of 19.5 KiB"), std::string::npos) << output();
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_TRUE(sync_->TreesMatch());
    Quit();
}

TEST_F(SyncUiSync, TellsOfTheServerGoneOnlyAfterTheGraceAndOfItsReturn) {
    constexpr int kGraceMs = 1500;
    Prepare("disconnect_grace_ms=" + std::to_string(kGraceMs) + "\n");
    Run();
    ASSERT_TRUE(WaitOutput("state: up to date"));

    // Taken before the server goes: the daemon's first failure cannot come
    // earlier, and a slow machine only makes the wait longer.
    const auto stopping = std::chrono::steady_clock::now();
    sync_->StopServer();
    ASSERT_TRUE(WaitOutput("error: -2 I/O error"));
    EXPECT_GE(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(kGraceMs));
    // Changes made meanwhile arrive once the server is back.
    sync_->PutShare("/meanwhile.txt", "made while the daemon could not reach the server\n");
    sync_->StartServer();
    ASSERT_TRUE(WaitInOrder({"error: -2 I/O error", "error: cleared", "file: added here /meanwhile.txt"}));
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_TRUE(sync_->TreesMatch());
    Quit();
}

}  // namespace
