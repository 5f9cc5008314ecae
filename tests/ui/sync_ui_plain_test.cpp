// sync-ui --plain as a service runs it: a real sync-daemon against the test
// server, or a stand-in daemon while the test speaks the UI channel itself;
// commands as lines on standard input, everything observed in its output,
// the daemon's log and exit statuses.
#include "DaemonProcess.h"
#include "FileStatusDB.h"
#include "ProductVersion.h"
#include "RunProgram.h"
#include "SocketPeer.h"
#include "TestServer.h"
#include "UiPeer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStandInExitStatus = 3;
constexpr int kRefusedExitStatus = 1;
constexpr int kWaitMs = 10000;
constexpr int kPollMs = 20;

// Waits up to |timeout_ms| for child |pid| to end; its wait status, or -1.
int WaitForChild(pid_t pid, int timeout_ms) {
    // Polls every kPollMs without blocking. With kWaitMs this means up to 501 checks over 10 s.
    // waitpid returns 0 while the child runs; any other result than the pid keeps the loop polling
    // until the time-out.
    for (int waited = 0; waited <= timeout_ms; waited += kPollMs) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return -1;
}

// While it lives, orphaned descendants become this process's children, so
// that a test can wait for a daemon whose UI is gone.
class OrphanAdopter {
public:
    // PR_SET_CHILD_SUBREAPER is Linux-only. When the UI dies, its daemon is reparented to this
    // process instead of init, so the test can waitpid on it. adopting_ records whether the call
    // succeeded.
    OrphanAdopter() { adopting_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    // Turning it off in the destructor keeps later tests from adopting stray processes.
    ~OrphanAdopter() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool adopting() const { return adopting_; }

private:
    bool adopting_ = false;
};

class SyncUiPlain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ui_port_ = PickFreePort();
        layout_ = std::make_unique<DaemonLayout>(
            "user=" + std::string(kTestServerUser) + "\npassword=" + kTestServerPassword +
            "\nsession=" + kTestServerSession + "\nport=" + std::to_string(server_.port()) +
            "\nui_port=" + std::to_string(ui_port_) + "\n");
    }

    std::string output_path() const { return layout_->dir() / "sync-ui.out"; }
    std::string output() const { return ReadFileText(output_path()); }
    bool WaitOutput(const std::string& text) const { return WaitForText(output_path(), text); }

    std::unique_ptr<DaemonProcess> StartUi(const std::string& daemon = SYNC_DAEMON_PATH,
                                           const std::vector<std::string>& options = {}) const {
        // Options go before the configuration path, which sync-ui takes as its last argument.
        std::vector<std::string> argv = {SYNC_UI_PATH, "--plain", "--daemon", daemon};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(layout_->conf());
        return std::make_unique<DaemonProcess>(argv, output_path());
    }

    // The pid of the daemon sync-ui started, from its line saying so; 0
    // when there is none.
    pid_t DaemonPid() const {
        const std::string started = "started sync-daemon (pid ";
        const std::string text = output();
        const size_t at = text.find(started);
        // atoi reads the digits right after "(pid " and stops at the closing parenthesis. If the
        // line is absent, the result is 0, which callers reject with ASSERT_GT.
        return at == std::string::npos ? 0 : atoi(text.c_str() + at + started.size());
    }

    // Nothing sync-ui printed gives the session or the password away.
    void ExpectNoSecrets() const {
        const std::string text = output();
        EXPECT_EQ(text.find(kTestServerSession), std::string::npos) << text;
        EXPECT_EQ(text.find(kTestServerPassword), std::string::npos) << text;
    }

    TestServerProcess server_;
    int ui_port_ = 0;
    std::unique_ptr<DaemonLayout> layout_;
};

TEST_F(SyncUiPlain, FollowsTheDaemonFromRegistrationToItsEnd) {
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("daemon registered"));
    ASSERT_TRUE(WaitOutput("the server 127.0.0.1:" + std::to_string(server_.port()) + " answered"));

    ui->Send("pause\n");
    ASSERT_TRUE(WaitOutput("state: paused"));
    // The log line confirms that the pause command reached the daemon, not just that the UI
    // changed its own state line.
    EXPECT_TRUE(WaitForText(layout_->log_path(), "TaskManager: now 12"));
    // The daemon reports the status it resumes to.
    ui->Send("r\n");
    ASSERT_TRUE(WaitOutput("state: up to date"));
    ui->Send("reload\n");
    EXPECT_TRUE(WaitForText(layout_->log_path(), "CLIENT_INFO Reload ip & port"));
    EXPECT_TRUE(WaitOutput("server in the configuration: 127.0.0.1:" + std::to_string(server_.port())));
    ui->Send("bogus\n");
    EXPECT_TRUE(WaitOutput("unknown command; the commands are pause, resume, reload, quit"));

    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 0);
    const std::string text = output();
    // The shutdown notice must come before the exit line. This ties the termination report from
    // the channel to the daemon's exit.
    const size_t shutting_down = text.find("daemon is shutting down");
    const size_t exited = text.find("sync-daemon exited with status 0");
    ASSERT_NE(shutting_down, std::string::npos) << text;
    ASSERT_NE(exited, std::string::npos) << text;
    EXPECT_LT(shutting_down, exited);
    EXPECT_NE(text.find("state: stopped"), std::string::npos);
    EXPECT_NE(layout_->log().find("main thread down"), std::string::npos);
    ExpectNoSecrets();
}

TEST_F(SyncUiPlain, SignalsEndTheDaemonInOrder) {
    const struct {
        int number;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& signal : signals) {
        SCOPED_TRACE(signal.name);
        // Removing the output file keeps WaitOutput from matching text left by the previous
        // signal's run.
        unlink(output_path().c_str());
        auto ui = StartUi();
        ASSERT_TRUE(WaitOutput("daemon registered"));
        ui->Signal(signal.number);
        EXPECT_EQ(ui->WaitExit(), 0);
        EXPECT_NE(output().find(std::string("got ") + signal.name + "; stopping the daemon"), std::string::npos);
        EXPECT_NE(output().find("sync-daemon exited with status 0"), std::string::npos) << output();
    }
    EXPECT_NE(layout_->log().find("main thread down"), std::string::npos);
}

TEST_F(SyncUiPlain, PassesTheDaemonsExitStatusOn) {
    const std::string failing = layout_->dir().Write("failing-daemon", "#!/bin/sh\nexit 7\n");
    chmod(failing.c_str(), 0755);
    auto ui = StartUi(failing);
    // A daemon that exits at once with 7 makes sync-ui exit with that same 7.
    EXPECT_EQ(ui->WaitExit(), 7);
    EXPECT_NE(output().find("sync-daemon exited with status 7"), std::string::npos) << output();
}

// A configuration the daemon cannot run with is refused before the daemon
// starts, with what is wrong and where, instead of its exit status alone.
TEST_F(SyncUiPlain, AConfigurationTheDaemonCannotRunWithIsRefusedWithItsProblems) {
    // Deleting the filter file makes the configuration name a file that cannot be opened, which
    // gives the error checked below.
    unlink(layout_->filter().c_str());
    const std::string conf = ReadFileText(layout_->conf());
    const std::string typo_line = std::to_string(std::count(conf.begin(), conf.end(), '\n') + 1);
    WriteFileText(layout_->conf(), conf + "sever=127.0.0.1\n");
    auto ui = StartUi();
    EXPECT_EQ(ui->WaitExit(), kRefusedExitStatus);
    const std::string text = output();
    EXPECT_NE(text.find(layout_->conf() + ": error: the filter file " + layout_->filter() + ": cannot open it"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(layout_->conf() + ":" + typo_line + ": warning: unknown key 'sever'; did you mean 'server'?"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("sync-daemon cannot run with " + layout_->conf() + "; not started"), std::string::npos);
    // The daemon's log file never appears, which proves sync-daemon was not started at all.
    EXPECT_NE(access(layout_->log_path().c_str(), F_OK), 0) << "the daemon ran";
}

TEST_F(SyncUiPlain, ADaemonKilledBySignalIsReportedSo) {
    auto ui = StartUi(WriteStandInDaemon(layout_->dir(), kStandInExitStatus));
    const std::string started = "started sync-daemon (pid ";
    ASSERT_TRUE(WaitOutput(started));
    const pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGKILL);
    // A daemon killed by a signal makes sync-ui exit with 128 plus the signal number, here 137.
    EXPECT_EQ(ui->WaitExit(), 128 + SIGKILL);
    EXPECT_NE(output().find("sync-daemon was killed by signal 9 (Killed)"), std::string::npos) << output();
}

// A UI killed without a chance to stop its daemon: the daemon still ends,
// by the parent-death signal, and in order (its databases folded back).
TEST_F(SyncUiPlain, AKilledUiTakesItsDaemonDownInOrder) {
    OrphanAdopter adopter;
    ASSERT_TRUE(adopter.adopting());
    auto ui = StartUi();
    ASSERT_TRUE(WaitOutput("daemon registered"));
    const pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);

    // SIGKILL gives sync-ui no chance to send the terminate command. Only the parent-death signal
    // can end the daemon.
    ui->Signal(SIGKILL);
    ui->WaitExit();
    const int status = WaitForChild(daemon, kWaitMs);
    // On time-out the daemon is killed and reaped before failing, so it does not outlive the test.
    if (status == -1) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        FAIL() << "sync-daemon outlived its UI";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "sync-daemon was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(layout_->log().find("main thread down"), std::string::npos) << layout_->log();
    // No -wal file may remain in the database directory. This shows the daemon closed its
    // databases in order and did not just die.
    for (const auto& entry : std::filesystem::directory_iterator(layout_->db())) {
        EXPECT_EQ(entry.path().string().find("-wal"), std::string::npos) << entry.path();
    }
}

// A daemon that does not obey the terminate command is sent SIGTERM once
// the stop time-out has passed.
TEST_F(SyncUiPlain, ADaemonThatDoesNotStopGetsSigterm) {
    const std::string deaf = layout_->dir().Write("deaf-daemon", "#!/bin/sh\nexec sleep 60\n");
    chmod(deaf.c_str(), 0755);
    // A one-second stop time-out keeps the test short. The sleeping script ignores the terminate
    // command, so only SIGTERM ends it, which makes sync-ui exit with 128 + SIGTERM.
    auto ui = StartUi(deaf, {"--stop-timeout", "1"});
    ASSERT_TRUE(WaitOutput("started sync-daemon"));
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), 128 + SIGTERM);
    const std::string text = output();
    EXPECT_NE(text.find("sync-daemon did not stop in time"), std::string::npos) << text;
    EXPECT_NE(text.find("sending SIGTERM to sync-daemon"), std::string::npos);
    EXPECT_NE(text.find("sync-daemon was killed by signal 15 (Terminated)"), std::string::npos);
}

TEST_F(SyncUiPlain, RefusesToStartWhenTheUiPortIsTaken) {
    LoopbackListener squatter;
    // This appends a second ui_port line. The expectation relies on the later line taking effect,
    // naming the port the listener holds.
    WriteFileText(layout_->conf(), ReadFileText(layout_->conf()) + "ui_port=" + std::to_string(squatter.port()) + "\n");
    auto ui = StartUi();
    EXPECT_EQ(ui->WaitExit(), kRefusedExitStatus);
    EXPECT_NE(output().find("the UI port 127.0.0.1:" + std::to_string(squatter.port()) + " is already taken"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("sync-daemon not started"), std::string::npos);
    EXPECT_NE(access(layout_->log_path().c_str(), F_OK), 0) << "the daemon ran";
}

TEST_F(SyncUiPlain, ShowsTheProgressTheFileStatusDatabaseHolds) {
    auto ui = StartUi();
    // The daemon clears the syncing marks as it starts, after it registered.
    ASSERT_TRUE(WaitForText(layout_->log_path(), "main thread starts receiving events"));
    // The test writes the same database the daemon reads, after the daemon cleared its syncing
    // marks at start-up, so these marks are not wiped. Two paths are marked syncing and then one
    // is marked synced, giving "1 of 2 done".
    ASSERT_EQ(FileStatusDB::initialize(layout_->db() + "/file-status.sqlite"), 0);
    FileStatusInfo info;
    for (const char* path : {"/a", "/b"}) {
        info.path = layout_->watch() + path;
        info.syncStatus = FSTAT_SYNCING;
        ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
    }
    info.path = layout_->watch() + "/a";
    info.syncStatus = FSTAT_SYNCED;
    ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
    EXPECT_TRUE(WaitOutput("progress: 1 of 2 done (1 syncing)")) << output();
    info.path = layout_->watch() + "/b";
    ASSERT_EQ(FileStatusDB::setFileSyncStat(info), 0);
    EXPECT_TRUE(WaitOutput("progress: nothing syncing"));
    ui->Send("q\n");
    EXPECT_EQ(ui->WaitExit(), 0);
}

TEST_F(SyncUiPlain, ShowsEveryReportOfTheChannel) {
    auto ui = StartUi(WriteStandInDaemon(layout_->dir(), kStandInExitStatus));
    UniqueFd channel = ConnectToUi(ui_port_);
    ASSERT_TRUE(channel.valid());
    WriteRaw(channel.get(), UiRegistration(kTestServerSession) + UiStatus(10) +
                                UiFileEvent(1, "/docs/new \x1b[31mred.txt") + UiError(-2) + UiFileEvent(2, "/old") +
                                UiStatus(11) + UiTermination());
    ASSERT_TRUE(WaitOutput("daemon is shutting down"));
    channel.reset();
    ui->Send("quit\n");
    EXPECT_EQ(ui->WaitExit(), kStandInExitStatus);

    const std::string text = output();
    size_t at = 0;
    // Each line is searched from where the previous one was found, so a line that is missing or
    // comes too early fails with the full output.
    for (const char* line : {"daemon registered", "state: syncing", "file: add /docs/new \\x1b[31mred.txt",
                             "error: -2 I/O error", "state: cannot reach the server 127.0.0.1:", "file: remove /old",
                             "daemon is shutting down",
                             "sync-daemon exited with status 3"}) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found;
    }
    // No raw escape byte appears anywhere, so the colour sequence in the file name reached the
    // output only in escaped form.
    EXPECT_EQ(text.find("\x1b"), std::string::npos);
    // The status after the error does not hide it.
    EXPECT_EQ(text.find("state: up to date"), std::string::npos) << text;
    ExpectNoSecrets();
}

struct BadStream {
    const char* name;
    std::string bytes;
    const char* line;
};

// Whatever arrives on the UI port, sync-ui says what was wrong, drops that
// connection and goes on serving the daemon.
TEST_F(SyncUiPlain, BadStreamsEndTheirConnectionWithAClearLine) {
    const std::string session = kTestServerSession;
    const std::string file_event = UiFileEvent(1, "/x");
    // Each case sends a stream that breaks one rule of the channel, with the line sync-ui must
    // print for it. The last three cases never complete a registration, so their lines say the
    // connection closed before or at registering.
    const std::vector<BadStream> cases = {
        {"cut mid-message", UiRegistration(session) + UiStatus(10) + UiStatus(11).substr(0, 4),
         "UI channel: stream ended in the middle of a message (type 1, 4 bytes received); connection closed"},
        {"length over the limit", UiRegistration(session) + file_event.substr(0, 16) + "\x02\x20\x01",
         "UI channel: file event path of length 8193, over the limit of 8192; connection closed"},
        {"session length over the limit", std::string("\x64\xff\xff", 3),
         "UI channel: a connection ended before registering: session registration of length 65535, over the "
         "limit of 8192"},
        {"another session", UiRegistration("someone-else") + UiStatus(10),
         "UI channel: a connection registered another session than the configured one; closed"},
        {"report before registering", UiStatus(10),
         "UI channel: a connection sent a report before registering; closed"},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh output file and a fresh sync-ui for each case keep one case's line from
        // satisfying the next.
        unlink(output_path().c_str());
        auto ui = StartUi(WriteStandInDaemon(layout_->dir(), kStandInExitStatus));
        UniqueFd channel = ConnectToUi(ui_port_);
        ASSERT_TRUE(channel.valid());
        WriteRaw(channel.get(), c.bytes);
        channel.reset();
        EXPECT_TRUE(WaitOutput(c.line)) << output();
        ui->Send("quit\n");
        EXPECT_EQ(ui->WaitExit(), kStandInExitStatus);
        EXPECT_NE(output().find("sync-daemon exited with status 3"), std::string::npos);
        // The other session's text is never echoed into the output.
        EXPECT_EQ(output().find("someone-else"), std::string::npos);
    }
}

TEST(SyncUiCommandLine, AnswersHelpVersionAndMistakes) {
    const ProgramResult help = RunProgram(SYNC_UI_PATH, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.output.find("Usage: sync-ui [--plain]"), std::string::npos);
    const ProgramResult version = RunProgram(SYNC_UI_PATH, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.output, std::string("sync-ui ") + kSyncVersion + "\n");

    // Usage mistakes exit with 2: no configuration, an unknown option, and a stop time-out of 0. A
    // configuration that cannot be used exits with kRefusedExitStatus instead.
    EXPECT_EQ(RunProgram(SYNC_UI_PATH, {}).exit_status, 2);
    EXPECT_EQ(RunProgram(SYNC_UI_PATH, {"--plain", "--colour", "x.conf"}).exit_status, 2);
    EXPECT_EQ(RunProgram(SYNC_UI_PATH, {"--stop-timeout", "0", "x.conf"}).exit_status, 2);
    TestDir dir;
    EXPECT_EQ(RunProgram(SYNC_UI_PATH, {"--plain", dir / "missing.conf"}).exit_status, kRefusedExitStatus);
    // Without a terminal the screen cannot be drawn.
    DaemonLayout layout;
    EXPECT_EQ(RunProgram(SYNC_UI_PATH, {layout.conf()}).exit_status, kRefusedExitStatus);
}

}  // namespace
