// The state line of sync-ui --plain against a real daemon: while an error
// keeps the daemon from syncing it says what is wrong in words, never "up
// to date", and it goes back once the cause is gone.
#include "DaemonProcess.h"
#include "SocketPeer.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRetries = 4;
constexpr int kPollMs = 100;
constexpr int kRetryPolls = 200;

class SyncUiState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ui_port_ = PickFreePort();
    }

    void MakeLayout(const std::string& session, const std::string& extra = std::string()) {
        layout_ = std::make_unique<DaemonLayout>("user=" + std::string(kTestServerUser) + "\nsession=" + session +
                                                 "\nport=" + std::to_string(server_.port()) + "\nui_port=" +
                                                 std::to_string(ui_port_) + "\n" + extra);
    }

    std::string output_path() const { return layout_->dir() / "sync-ui.out"; }
    std::string output() const { return ReadFileText(output_path()); }
    bool WaitOutput(const std::string& text) const { return WaitForText(output_path(), text); }
    std::string server_text() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    std::unique_ptr<DaemonProcess> StartUi() const {
        return std::make_unique<DaemonProcess>(
            std::vector<std::string>{SYNC_UI_PATH, "--plain", "--daemon", SYNC_DAEMON_PATH, layout_->conf()},
            output_path());
    }

    // The state lines told after |marker|, in order.
    std::vector<std::string> StatesAfter(const std::string& marker) const {
        const std::string text = output();
        std::vector<std::string> states;
        size_t at = text.find(marker);
        if (at == std::string::npos) return states;
        const std::string tag = " state: ";
        while ((at = text.find(tag, at)) != std::string::npos) {
            const size_t end = text.find('\n', at);
            states.push_back(text.substr(at + tag.size(), end - at - tag.size()));
            at = end;
        }
        return states;
    }

    TestServerProcess server_;
    int ui_port_ = 0;
    std::unique_ptr<DaemonLayout> layout_;
};

// A session the server does not know, and no password to sign in again:
// the refusal stays in the state line through the daemon's retries.
TEST_F(SyncUiState, ARefusedSessionIsNeverUpToDate) {
    MakeLayout("not-a-session", "retry_wait_ms=200\nlong_retry_wait_ms=300\n");
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("state: the server refused the session")) << output();
    EXPECT_TRUE(WaitOutput("no account and password in")) << output();
    // Let the daemon retry, and report its statuses meanwhile.
    const size_t requests = server_.RequestLogLines().size();
    for (int i = 0; i < kRetryPolls && server_.RequestLogLines().size() < requests + kRetries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    EXPECT_GE(server_.RequestLogLines().size(), requests + kRetries);
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
    for (const std::string& state : StatesAfter("error: -6 Authentication failure")) {
        EXPECT_TRUE(state == "the server refused the session" || state == "stopping" || state == "stopped")
            << state << "\n" << output();
    }
}

// The server goes away and comes back: the state names the server it
// cannot reach, and returns to "up to date" with the error cleared.
TEST_F(SyncUiState, ALostServerIsNamedAndTheErrorLeavesWhenItIsBack) {
    MakeLayout(kTestServerSession, "disconnect_grace_ms=200\nretry_wait_ms=200\nlong_retry_wait_ms=500\n");
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("state: up to date")) << output();
    server_.Stop();
    const std::string lost = "state: cannot reach the server " + server_text();
    ASSERT_TRUE(WaitOutput(lost)) << output();
    ASSERT_TRUE(server_.Start());
    EXPECT_TRUE(WaitOutput("error: cleared")) << output();
    // The daemon's word and the server's own answer both come back.
    std::vector<std::string> states;
    for (int i = 0; i < kRetryPolls && (states.empty() || states.back() != "up to date"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        states = StatesAfter("error: cleared");
    }
    ASSERT_FALSE(states.empty()) << output();
    EXPECT_EQ(states.back(), "up to date") << output();
    for (const std::string& state : states) EXPECT_EQ(state.find("cannot reach"), std::string::npos) << output();
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
}

// "connected" is the server's word, not the daemon's: with the server down
// the state says so at once (long before the daemon's grace time), and
// the server's first answer after r makes it connected again.
TEST_F(SyncUiState, ConnectedOnlyWhenTheServerAnswers) {
    MakeLayout(kTestServerSession);
    server_.Stop();
    auto ui = StartUi();
    const std::string lost = "state: cannot reach the server " + server_text();
    ASSERT_TRUE(WaitOutput(lost)) << output();
    EXPECT_EQ(output().find("state: connected\n"), std::string::npos) << output();
    EXPECT_EQ(output().find("state: up to date\n"), std::string::npos) << output();
    ASSERT_TRUE(server_.Start());
    ui->Send("r\n");
    EXPECT_TRUE(WaitOutput("the server " + server_text() + " answered")) << output();
    EXPECT_TRUE(WaitOutput("state: up to date")) << output();
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
}

// The watch folder is moved away while the daemon runs (the event daemon sync-ui
// started tells it): the state names the folder.
TEST_F(SyncUiState, AMissingWatchFolderIsNamed) {
    MakeLayout(kTestServerSession);
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("state: up to date")) << output();
    // Moved away at once: the daemon writes in it meanwhile.
    std::filesystem::rename(layout_->watch(), layout_->dir() / "watch-gone");
    EXPECT_TRUE(WaitOutput("state: watch folder missing: " + layout_->watch())) << output();
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
}

}  // namespace
