// The interactive screen as a person sees it: sync-ui in a terminal (tmux),
// keys typed, the screen read back.
#include "DaemonProcess.h"
#include "FileStatusDB.h"
#include "SocketPeer.h"
#include "SyncFixture.h"
#include "TestServer.h"
#include "TmuxSession.h"
#include "UiPeer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kColumns = 100;
constexpr int kRows = 30;
constexpr int kStandInExitStatus = 3;

class SyncUiScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ui_port_ = PickFreePort();
        layout_ = std::make_unique<DaemonLayout>("session=" + std::string(kTestServerSession) +
                                                 "\nport=" + std::to_string(server_.port()) +
                                                 "\nui_port=" + std::to_string(ui_port_) + "\n");
    }

    bool StartUi(const std::string& daemon = SYNC_DAEMON_PATH) {
        return tmux_.Start({SYNC_UI_PATH, "--daemon", daemon, layout_->conf()});
    }

    TestServerProcess server_;
    int ui_port_ = 0;
    std::unique_ptr<DaemonLayout> layout_;
    TmuxSession tmux_{kColumns, kRows};
};

TEST_F(SyncUiScreen, ShowsTheStatePausesAndQuitsOnKeys) {
    ASSERT_TRUE(StartUi());
    // The state the daemon's start-up rescan leaves it in; the one before
    // its first report may last too short a time to be seen.
    ASSERT_TRUE(tmux_.WaitForScreen(" State    up to date")) << tmux_.Capture();
    const std::string screen = tmux_.Capture();
    EXPECT_NE(screen.find(" Folder   " + layout_->watch()), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Server   127.0.0.1:" + std::to_string(server_.port())), std::string::npos);
    EXPECT_NE(screen.find(" Daemon   running (pid "), std::string::npos);
    EXPECT_NE(screen.find(" Error    none"), std::string::npos);
    EXPECT_NE(screen.find("p pause   r resume   l reload server address   x problems   q quit"), std::string::npos);
    EXPECT_EQ(screen.find(kTestServerSession), std::string::npos);

    tmux_.SendKeys("p");
    EXPECT_TRUE(tmux_.WaitForScreen(" State    paused")) << tmux_.Capture();
    EXPECT_TRUE(WaitForText(layout_->log_path(), "TaskManager: now 12", TmuxSession::kDefaultWaitMs));
    tmux_.SendKeys("r");
    EXPECT_TRUE(tmux_.WaitForScreen(" State    up to date")) << tmux_.Capture();

    tmux_.SendKeys("q");
    EXPECT_EQ(tmux_.WaitExit(), 0);
    // The terminal is given back with the outcome on it.
    EXPECT_NE(tmux_.Capture().find("sync-ui: sync-daemon exited with status 0"), std::string::npos)
        << tmux_.Capture();
    EXPECT_NE(layout_->log().find("main thread down"), std::string::npos);
}

// A row of the recent files as the screen shows it: the label in its
// column, then the path.
std::string FileRow(const std::string& label, const std::string& path) {
    constexpr size_t kTypeColumn = 22;
    std::string row = label;
    row.resize(kTypeColumn, ' ');
    return row + path;
}

TEST_F(SyncUiScreen, ShowsProgressRecentFilesAndTheLastError) {
    ASSERT_EQ(FileStatusDB::initialize(layout_->db() + "/file-status.sqlite"), 0);
    ASSERT_TRUE(StartUi(WriteStandInDaemon(layout_->dir(), kStandInExitStatus)));
    UniqueFd channel = ConnectToUi(ui_port_);
    ASSERT_TRUE(channel.valid());
    WriteRaw(channel.get(), UiRegistration(kTestServerSession) + UiStatus(10) + UiFileEvent(1, "/docs/a.txt") +
                                UiFileEvent(3, "/docs/b.txt") + UiError(-2));
    FileStatusInfo info;
    for (const char* path : {"/docs/a.txt", "/docs/b.txt", "/docs/c.txt"}) {
        info.path = layout_->watch() + path;
        info.syncStatus = FSTAT_SYNCING;
        ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
    }
    info.path = layout_->watch() + "/docs/a.txt";
    info.syncStatus = FSTAT_SYNCED;
    ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);

    // The reports and the database reach the screen by separate ways, in
    // either order.
    // The error keeps the daemon from the server: the state says so.
    ASSERT_TRUE(tmux_.WaitForScreen({" Progress 1 of 3 done (2 syncing)",
                                     " State    cannot reach the server 127.0.0.1:" + std::to_string(server_.port()),
                                     " Error    -2 I/O error",
                                     FileRow("modify", "/docs/b.txt"), FileRow("add", "/docs/a.txt")}))
        << tmux_.Capture();
    const std::string screen = tmux_.Capture();
    // Newest first.
    const size_t modified = screen.find(FileRow("modify", "/docs/b.txt"));
    const size_t added = screen.find(FileRow("add", "/docs/a.txt"));
    ASSERT_NE(modified, std::string::npos) << screen;
    ASSERT_NE(added, std::string::npos) << screen;
    EXPECT_LT(modified, added);

    tmux_.SendKeys("q");
    EXPECT_EQ(tmux_.WaitExit(), kStandInExitStatus);
}

// A daemon that ends by itself leaves its outcome on the screen until the
// user has seen it.
TEST_F(SyncUiScreen, ADaemonEndingByItselfWaitsForTheUser) {
    const std::string failing = layout_->dir().Write("failing-daemon", "#!/bin/sh\nexit 255\n");
    chmod(failing.c_str(), 0755);
    ASSERT_TRUE(StartUi(failing));
    ASSERT_TRUE(tmux_.WaitForScreen(" Daemon   sync-daemon exited with status 255")) << tmux_.Capture();
    EXPECT_NE(tmux_.Capture().find(" State    stopped"), std::string::npos);
    EXPECT_NE(tmux_.Capture().find(" q leave"), std::string::npos);
    EXPECT_EQ(tmux_.WaitExit(200), -1);
    tmux_.SendKeys("q");
    EXPECT_EQ(tmux_.WaitExit(), 255);
}

// A real sync on the screen: one download held back by the server, the
// others done, so the screen rests on a known progress until the test lets
// the last one through.
TEST(SyncUiScreenSync, ShowsTheProgressAndRecentFilesOfARealSync) {
    SyncFixture::Options options;
    options.start_daemon = false;
    // The cut download is never set aside within the test.
    options.conf = "ui_port=" + std::to_string(PickFreePort()) + "\nmax_event_attempts=1000\n";
    SyncFixture sync(options);
    // Answers longer than this are cut, so /large.bin never arrives.
    sync.server().SetFaults("download close-after 20000 always");
    // Queued first: a round that starts with it lasts until it is done.
    sync.PutShare("/large.bin", std::string(50000, 'l'));
    for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) sync.PutShare(path, path);

    TmuxSession tmux(kColumns, kRows);
    ASSERT_TRUE(tmux.Start({SYNC_UI_PATH, sync.layout().conf()}));
    // The bytes count the three small files (six bytes each) of all four.
    ASSERT_TRUE(tmux.WaitForScreen({" Progress 3 of 4 done (1 syncing), 18 B of 48.8 KiB", " State    syncing",
                                    FileRow("added here", "/a.txt"), FileRow("added here", "/b.txt"),
                                    FileRow("added here", "/c.txt")}))
        << tmux.Capture() << sync.Log();
    // Not among the files, and named with its reason on the notice line.
    EXPECT_EQ(tmux.Capture().find(FileRow("added here", "/large.bin")), std::string::npos) << tmux.Capture();
    EXPECT_TRUE(tmux.WaitForScreen(std::string("not synced: /large.bin: -2 I/O error"))) << tmux.Capture();

    sync.server().SetFaults("");
    ASSERT_TRUE(
        tmux.WaitForScreen({FileRow("added here", "/large.bin"), " State    up to date", " Progress nothing syncing"}))
        << tmux.Capture();
    const std::string screen = tmux.Capture();
    // Newest first.
    EXPECT_LT(screen.find(FileRow("added here", "/large.bin")), screen.find(FileRow("added here", "/a.txt"))) << screen;
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    tmux.SendKeys("q");
    EXPECT_EQ(tmux.WaitExit(), 0) << tmux.Capture();
}

// A file the server refuses is named with the refusal on its own line, the
// account is not blamed, and the line clears once the file got through.
TEST(SyncUiScreenSync, NamesARefusedFileUntilItSyncs) {
    SyncFixture::Options options;
    options.start_daemon = false;
    // Never set aside within the test: it stays failing until let through.
    options.conf = "ui_port=" + std::to_string(PickFreePort()) + "\nmax_event_attempts=1000\n";
    SyncFixture sync(options);
    sync.server().SetFaults("upload respond 5 always at /fail/me.txt");
    sync.WriteLocal("/fail/me.txt", "refused\n");

    TmuxSession tmux(kColumns, kRows);
    ASSERT_TRUE(tmux.Start({SYNC_UI_PATH, sync.layout().conf()}));
    ASSERT_TRUE(tmux.WaitForScreen(" Failing  not synced: /fail/me.txt: refused by the server (code -13)"))
        << tmux.Capture() << sync.Log();
    std::string screen = tmux.Capture();
    EXPECT_NE(screen.find(" Error    none"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("account"), std::string::npos) << screen;

    sync.server().SetFaults("");
    ASSERT_TRUE(tmux.WaitForScreen(std::vector<std::string>{" Failing  none", "/fail/me.txt"})) << tmux.Capture() << sync.Log();
    EXPECT_EQ(ReadFileText(sync.ShareFile("/fail/me.txt")), "refused\n");
    screen = tmux.Capture();
    EXPECT_EQ(screen.find("not synced: /fail/me.txt"), std::string::npos) << screen;

    tmux.SendKeys("q");
    EXPECT_EQ(tmux.WaitExit(), 0) << tmux.Capture();
}

}  // namespace
