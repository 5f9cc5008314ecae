// sync-ui and the event daemon: it runs its own fsevent-daemon when none
// serves the configured socket (so local changes reach the share), uses
// one that does, and says in the state line while local changes cannot be
// seen, until they can again.
#include "DaemonProcess.h"
#include "FseventDaemon.h"
#include "SocketPeer.h"
#include "TestServer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class SyncUiEventDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ui_port_ = PickFreePort();
    }

    void MakeLayout(const std::string& event_socket) {
        layout_ = std::make_unique<DaemonLayout>(
            "user=" + std::string(kTestServerUser) + "\nsession=" + kTestServerSession +
            "\nport=" + std::to_string(server_.port()) + "\nui_port=" + std::to_string(ui_port_) +
            "\nfsevent_socket=" + event_socket + "\n");
    }

    std::string output_path() const { return layout_->dir() / "sync-ui.out"; }
    std::string output() const { return ReadFileText(output_path()); }
    bool WaitOutput(const std::string& text) const { return WaitForText(output_path(), text); }

    std::unique_ptr<DaemonProcess> StartUi(const std::string& event_daemon = FSEVENT_DAEMON_PATH) const {
        return std::make_unique<DaemonProcess>(
            std::vector<std::string>{SYNC_UI_PATH, "--plain", "--daemon", SYNC_DAEMON_PATH, "--fsevent-daemon",
                                     event_daemon, layout_->conf()},
            output_path());
    }

    // The pid in sync-ui's line "started fsevent-daemon (pid N) on ...".
    pid_t EventDaemonPid() const {
        const std::string started = "started fsevent-daemon (pid ";
        const std::string text = output();
        const size_t at = text.find(started);
        return at == std::string::npos ? 0 : atoi(text.c_str() + at + started.size());
    }

    // Writes a file after the start-up rescan, so only an event can bring
    // it to the share.
    bool NewLocalFileReachesTheShare(const std::string& name) const {
        if (!WaitOutput("state: up to date")) return false;
        layout_->dir().Write("watch/" + name, "made while running\n");
        return WaitForText(server_.SharePath("/" + name), "made while running");
    }

    TestServerProcess server_;
    int ui_port_ = 0;
    std::unique_ptr<DaemonLayout> layout_;
};

TEST_F(SyncUiEventDaemon, RunsItsOwnEventDaemonAndStopsItAfterTheDaemon) {
    TestDir scratch;
    MakeLayout(scratch / "nobody-serves-this.sock");
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("started fsevent-daemon (pid ")) << output();
    const pid_t event_daemon = EventDaemonPid();
    ASSERT_GT(event_daemon, 0);
    EXPECT_TRUE(NewLocalFileReachesTheShare("new.txt")) << output();
    EXPECT_EQ(output().find("local changes are not seen"), std::string::npos) << output();

    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
    EXPECT_NE(kill(event_daemon, 0), 0) << "fsevent-daemon outlived sync-ui";
    EXPECT_EQ(layout_->log().find("no event daemon at"), std::string::npos) << layout_->log();
}

TEST_F(SyncUiEventDaemon, UsesAServedSocketAndShowsWhileItIsGone) {
    FseventDaemonProcess external;
    ASSERT_TRUE(external.Start());
    MakeLayout(external.socket_path());
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("using the event daemon at " + external.socket_path())) << output();
    EXPECT_EQ(output().find("started fsevent-daemon"), std::string::npos);

    external.Stop();
    const std::string unseen = "event daemon not running at " + external.socket_path() + ": local changes are not seen";
    EXPECT_TRUE(WaitOutput("state: " + unseen)) << output();
    ASSERT_TRUE(external.Start());
    EXPECT_TRUE(WaitOutput("local changes are seen again")) << output();
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
}

// An event daemon that cannot be started: the state line says so instead
// of "up to date", and the daemon's log names the socket it cannot reach.
TEST_F(SyncUiEventDaemon, AnEventDaemonThatCannotRunIsShownAndLogged) {
    TestDir scratch;
    const std::string socket = scratch / "absent.sock";
    MakeLayout(socket);
    auto ui = StartUi("/bin/false");
    EXPECT_TRUE(WaitOutput("cannot start the event daemon: fsevent-daemon exited with status 1")) << output();
    EXPECT_TRUE(WaitOutput("state: event daemon not running at " + socket + ": local changes are not seen"))
        << output();
    EXPECT_TRUE(WaitForText(layout_->log_path(), "no event daemon at " + socket)) << layout_->log();
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
    EXPECT_EQ(output().find("state: up to date"), std::string::npos) << output();
}

}  // namespace
