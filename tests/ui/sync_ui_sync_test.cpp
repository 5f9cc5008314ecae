// sync-ui --plain over a real sync: the test server, the daemon sync-ui
// starts itself, and changes made on the share. What sync-ui prints is held
// against what reached the watch folder, the file-status database and the
// daemon's exit.
#include "DaemonProcess.h"
#include "SocketPeer.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
    void Prepare(const std::string& conf = std::string()) {
        SyncFixture::Options options;
        options.start_daemon = false;
        options.conf = "ui_port=" + std::to_string(PickFreePort()) + "\n" + conf;
        sync_ = std::make_unique<SyncFixture>(options);
    }

    void Run() {
        ui_ = std::make_unique<DaemonProcess>(
            std::vector<std::string>{SYNC_UI_PATH, "--plain", sync_->layout().conf()}, output_path());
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
    for (const char* line : {"file: modify /docs/report.txt", "file: modify /notes.txt", "file: modify /empty"}) {
        EXPECT_TRUE(WaitInOrder({"state: up to date", "state: syncing", line, "state: up to date"})) << line;
    }

    sync_->RemoveShare("/notes.txt");
    ASSERT_TRUE(WaitOutput("file: remove /notes.txt"));
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_FALSE(sync_->ExistsLocal("/notes.txt"));
    EXPECT_TRUE(sync_->TreesMatch());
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
    ASSERT_TRUE(WaitOutput("file: modify /old2.txt"));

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
    // past them, and the UI names what is stuck.
    ASSERT_TRUE(WaitInOrder({"progress: 0 of 4 done (4 syncing)", "progress: 2 of 4 done (2 syncing)"}));
    EXPECT_EQ(sync_->SyncingRows(), 2);
    EXPECT_TRUE(WaitOutput("not synced: /large.bin: -2 I/O error"));
    // /large.bin gets through, /huge.bin is still cut.
    sync_->server().SetFaults(kCutHugeDownloads);
    ASSERT_TRUE(WaitInOrder({"progress: 2 of 4 done (2 syncing)", "progress: 3 of 4 done (1 syncing)"}));
    EXPECT_TRUE(sync_->ExistsLocal("/large.bin"));
    EXPECT_FALSE(sync_->ExistsLocal("/old1.txt"));
    EXPECT_FALSE(sync_->ExistsLocal("/old2.txt"));
    EXPECT_EQ(sync_->SyncingRows(), 1);

    sync_->server().SetFaults("");
    ASSERT_TRUE(WaitInOrder({"progress: 3 of 4 done (1 syncing)", "file: modify /huge.bin",
                             "progress: nothing syncing"}));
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
    ASSERT_TRUE(WaitInOrder({"error: -2 I/O error", "error: cleared", "file: modify /meanwhile.txt"}));
    ASSERT_TRUE(sync_->WaitIdle()) << sync_->Log();
    EXPECT_TRUE(sync_->TreesMatch());
    Quit();
}

}  // namespace
