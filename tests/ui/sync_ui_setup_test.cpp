// "sync-ui setup" against the test server: the answers piped in as a
// script gives them, the configuration it writes read back by the daemon's
// own reader, and a running sync-ui that signs in again when the server
// no longer knows the session.
#include "Config.h"
#include "DaemonProcess.h"
#include "PassCodec.h"
#include "RunProgram.h"
#include "SocketPeer.h"
#include "TestServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUser = "carol";
constexpr const char* kPassword = "pa ss#word";
constexpr int kRefusedExitStatus = 1;

std::string ComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
}

// Single quotes for the shell.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class SyncUiSetup : public ::testing::Test {
protected:
    SyncUiSetup() : server_(ServerOptions()) {}

    static TestServerProcess::Options ServerOptions() {
        TestServerProcess::Options options;
        // No session in the users file: only a sign-in gives one.
        options.users = std::string(kUser) + ":" + kPassword + "\n";
        options.extra_args = {"--view", "photos", "--view", "work"};
        return options;
    }

    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    std::string home() const { return home_.path(); }
    std::string conf() const { return home() + "/.config/syncfolder/client.conf"; }

    // sync-ui setup with |answers| on standard input and HOME in the
    // test's folder.
    ProgramResult Setup(const std::string& answers, const std::vector<std::string>& options = {}) const {
        std::string command = "printf '%s' " + Quoted(answers) + " | HOME=" + Quoted(home()) +
                              " XDG_CONFIG_HOME= XDG_DATA_HOME= " + Quoted(SYNC_UI_PATH) + " setup";
        for (const std::string& option : options) command += " " + Quoted(option);
        return RunProgram("/bin/sh", {"-c", command + " 2>&1"});
    }

    std::string Answers(const std::string& password, const std::string& share) const {
        return "127.0.0.1\n" + std::to_string(server_.port()) + "\n" + kUser + "\n" + password + "\n" + share + "\n\n";
    }

    std::map<std::string, std::string> ReadConf() const {
        Config config;
        EXPECT_EQ(config.read(conf().c_str()), 0) << ReadFileText(conf());
        return config.entries();
    }

    TestServerProcess server_;
    TestDir home_;
};

TEST_F(SyncUiSetup, SignsInToTheChosenShareAndWritesACompleteConfiguration) {
    const ProgramResult result = Setup(Answers(kPassword, "work"));
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("1) home"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("3) work"), std::string::npos);
    EXPECT_NE(result.output.find("sync-ui " + conf()), std::string::npos) << "says how to start";
    EXPECT_EQ(result.output.find(kPassword), std::string::npos) << result.output;

    struct stat info = {};
    ASSERT_EQ(stat(conf().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::map<std::string, std::string> entries = ReadConf();
    std::string stored_password;
    SyncPassEnc(kPassword, stored_password);
    EXPECT_EQ(entries["user"], kUser);
    EXPECT_EQ(entries["password"], stored_password);
    EXPECT_EQ(entries["client"], ComputerName());
    EXPECT_EQ(entries["server"], "127.0.0.1");
    EXPECT_EQ(entries["port"], std::to_string(server_.port()));
    EXPECT_EQ(entries["view_id"], "2");
    EXPECT_EQ(entries["watch"], home() + "/Sync");
    EXPECT_EQ(entries["db_loc"], home() + "/.local/share/syncfolder/db");
    EXPECT_EQ(access(entries["watch"].c_str(), F_OK), 0);
    EXPECT_EQ(access((home() + "/.local/share/syncfolder/conf/filter").c_str(), R_OK), 0);

    // The session written is the one the server handed out: it is accepted.
    Channel channel;
    ASSERT_EQ(server_.Connect(channel), 0);
    uint32_t alive = 0;
    ASSERT_EQ(ProtoWriteConnRequest(channel, entries["session"]), 0);
    EXPECT_EQ(ProtoReadConnResponse(channel, alive), 0);
    EXPECT_EQ(server_.Requests("SCMD_AUTH_2").size(), 1u);

    // Once written, the file is not replaced without --force.
    const ProgramResult again = Setup(Answers(kPassword, "home"));
    EXPECT_EQ(again.exit_status, kRefusedExitStatus);
    EXPECT_NE(again.output.find("exists; --force replaces it"), std::string::npos) << again.output;
    EXPECT_EQ(ReadConf()["view_id"], "2");
}

TEST_F(SyncUiSetup, ARefusedSignInWritesNothing) {
    const struct {
        const char* name;
        std::string answers;
        const char* says;
    } cases[] = {
        {"wrong password", Answers("not-the-password", "home"), "refused the password"},
        {"unknown account", "127.0.0.1\n" + std::to_string(server_.port()) + "\nmallory\nx\n",
         "does not know the account"},
        {"no such share", Answers(kPassword, "music"), "the account has no share 'music'"},
        {"answers end early", "127.0.0.1\n", "no answer for: Account"},
        {"server not there", "127.0.0.1\n" + std::to_string(PickFreePort()) + "\n" + kUser + "\nx\n",
         "cannot reach the server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = Setup(c.answers);
        EXPECT_EQ(result.exit_status, kRefusedExitStatus);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_NE(access(conf().c_str(), F_OK), 0) << "a configuration was written";
    }
}

// The server forgets the session (it restarted): the running sync-ui
// signs in again with the stored account, rewrites the session and
// restarts the daemon, which then syncs.
TEST_F(SyncUiSetup, AnExpiredSessionIsRenewedOnceAndSyncGoesOn) {
    ASSERT_EQ(Setup(Answers(kPassword, "home")).exit_status, 0);
    const std::string first_session = ReadConf()["session"];
    ASSERT_TRUE(server_.Restart(ServerOptions()));
    const int ui_port = PickFreePort();
    WriteFileText(conf(), ReadFileText(conf()) + "ui_port=" + std::to_string(ui_port) + "\n");
    const std::string local = server_.scratch().Write("note.txt", "from the share\n");
    ASSERT_EQ(server_.Admin({"put", "/note.txt", local}).exit_status, 0);

    const std::string output = home_ / "sync-ui.out";
    DaemonProcess ui({SYNC_UI_PATH, "--plain", "--daemon", SYNC_DAEMON_PATH, conf()}, output);
    EXPECT_TRUE(WaitForText(output, "the server refused the session; signing in again")) << ReadFileText(output);
    EXPECT_TRUE(WaitForText(output, "signed in again as carol; restarting the daemon with the new session"));
    EXPECT_TRUE(WaitForText(home() + "/Sync/note.txt", "from the share")) << ReadFileText(output);
    const std::string second_session = ReadConf()["session"];
    EXPECT_NE(second_session, first_session);
    EXPECT_FALSE(second_session.empty());
    EXPECT_EQ(ReadConf()["user"], kUser) << "the rest of the file is kept";
    ui.Send("quit\n");
    EXPECT_EQ(ui.WaitExit(), 0);
    // The set-up's sign-in (the log outlives the restart) and one more.
    EXPECT_EQ(server_.Requests("SCMD_AUTH_2").size(), 2u) << "signed in again exactly once";
    EXPECT_EQ(ReadFileText(output).find(second_session), std::string::npos);
}

// A server that refuses every session it hands out: one sign-in, then the
// refusal stays on the screen instead of a loop of sign-ins.
TEST_F(SyncUiSetup, ASessionRefusedRightAfterSigningInIsNotRenewedAgain) {
    ASSERT_EQ(Setup(Answers(kPassword, "home")).exit_status, 0);
    const int ui_port = PickFreePort();
    WriteFileText(conf(), ReadFileText(conf()) + "ui_port=" + std::to_string(ui_port) + "\n");
    server_.SetFaults("pull respond 6 always\nconnect respond 6 always\n");

    const std::string output = home_ / "sync-ui.out";
    DaemonProcess ui({SYNC_UI_PATH, "--plain", "--daemon", SYNC_DAEMON_PATH, conf()}, output);
    EXPECT_TRUE(WaitForText(output, "the server refused the new session too; not signing in again"))
        << ReadFileText(output);
    ui.Send("quit\n");
    EXPECT_EQ(ui.WaitExit(), 0);
    // The set-up's sign-in and one more.
    EXPECT_EQ(server_.Requests("SCMD_AUTH_2").size(), 2u);
}

}  // namespace
