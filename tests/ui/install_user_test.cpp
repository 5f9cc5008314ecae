// The user installation: programs, the systemd user unit and a starting
// configuration in a home folder; then the unit's command run as systemd
// would run it (no standard input, stopped with SIGTERM).
#include "DaemonProcess.h"
#include "RunProgram.h"
#include "SocketPeer.h"
#include "TestServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>

namespace {

const std::string kBuildDir = std::string(SYNC_DAEMON_PATH).substr(0, std::string(SYNC_DAEMON_PATH).rfind("/client/"));

// Single quotes for the shell.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The installer with |answers| for sync-ui setup on standard input, and
// |path_first| (when given) in front of the PATH.
ProgramResult Install(const TestDir& home, const std::string& answers, const std::string& options = "--no-systemctl",
                      const std::string& path_first = std::string()) {
    const std::string path = path_first.empty() ? std::string("$PATH") : Quoted(path_first) + ":$PATH";
    return RunProgram("/bin/sh", {"-c", "printf '%s' " + Quoted(answers) + " | env HOME=" + Quoted(home.path()) +
                                            " XDG_CONFIG_HOME= XDG_DATA_HOME= BUILD_DIR=" + Quoted(kBuildDir) +
                                            " PATH=" + path + " bash " +
                                            Quoted(std::string(SYNC_SOURCE_DIR) + "/scripts/install-user.sh") + " " +
                                            options + " 2>&1"});
}

std::string SignInAnswers(const TestServerProcess& server) {
    return "127.0.0.1\n" + std::to_string(server.port()) + "\n" + kTestServerUser + "\n" + kTestServerPassword +
           "\n\n";
}

// ExecStart with the specifiers a user manager fills in.
std::string UnitCommand(const std::string& unit, const TestDir& home) {
    std::smatch match;
    if (!std::regex_search(unit, match, std::regex("\nExecStart=([^\n]*)\n"))) return std::string();
    std::string command = match[1];
    command = std::regex_replace(command, std::regex("%h"), home.path());
    return std::regex_replace(command, std::regex("%E"), home / ".config");
}

TEST(InstallUser, InstallsProgramsUnitAndSignsIn) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    TestDir home;
    const ProgramResult result = Install(home, SignInAnswers(server));
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("Signed in as alice"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("systemctl --user enable --now sync-ui.service"), std::string::npos);

    for (const char* program : {".local/bin/sync-daemon", ".local/bin/sync-ui", ".local/bin/fsevent-daemon"}) {
        EXPECT_EQ(access((home / program).c_str(), X_OK), 0) << program;
    }
    const std::string unit = ReadFileText(home / ".config/systemd/user/sync-ui.service");
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos);
    EXPECT_EQ(UnitCommand(unit, home),
              home / ".local/bin/sync-ui --plain " + home / ".config/syncfolder/client.conf");

    const std::string conf = home / ".config/syncfolder/client.conf";
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFileText(conf).find("\ndb_loc=" + home / ".local/share/syncfolder/db\n"), std::string::npos)
        << ReadFileText(conf);
    EXPECT_NE(ReadFileText(home / ".local/share/syncfolder/conf/filter").find("[Version]"), std::string::npos);

    // A second run keeps what the user wrote and asks nothing.
    WriteFileText(conf, "user=me\n");
    ASSERT_EQ(Install(home, "").exit_status, 0);
    EXPECT_EQ(ReadFileText(conf), "user=me\n");
}

// No user bus (over ssh, in a container): systemctl --user fails, and the
// installer still finishes and says what to run. A setup that cannot sign
// in leaves the next step to the user.
TEST(InstallUser, FinishesWithoutAUserBusOrASignIn) {
    TestDir home;
    TestDir fake_bin;
    const std::string systemctl =
        fake_bin.Write("systemctl", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
    chmod(systemctl.c_str(), 0755);
    const ProgramResult result = Install(home, "", "", fake_bin.path());
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("No user service manager could be reached"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("sync-ui setup " + home / ".config/syncfolder/client.conf"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("systemctl --user enable --now sync-ui.service"), std::string::npos);
    EXPECT_EQ(access((home / ".local/bin/sync-ui").c_str(), X_OK), 0);
}

TEST(InstallUser, TheUnitsCommandRunsTheDaemonUntilStopped) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    TestDir home;
    ASSERT_EQ(Install(home, SignInAnswers(server)).exit_status, 0);
    const std::string conf = home / ".config/syncfolder/client.conf";
    const int ui_port = PickFreePort();
    WriteFileText(conf, ReadFileText(conf) + "ui_port=" + std::to_string(ui_port) + "\n");

    const std::string command = UnitCommand(ReadFileText(home / ".config/systemd/user/sync-ui.service"), home);
    const std::string program = command.substr(0, command.find(' '));
    const std::string output = home / "journal";
    // The sync-daemon beside the installed sync-ui is the one that runs.
    DaemonProcess ui({program, "--plain", conf}, output);
    ui.CloseInput();  // StandardInput=null
    ASSERT_TRUE(WaitForText(output, "daemon registered")) << ReadFileText(output);
    ui.Signal(SIGTERM);
    EXPECT_EQ(ui.WaitExit(), 0);
    // The empty input did not end it: the signal did.
    EXPECT_NE(ReadFileText(output).find("got SIGTERM; stopping the daemon"), std::string::npos) << ReadFileText(output);
    EXPECT_NE(ReadFileText(output).find("sync-daemon exited with status 0"), std::string::npos);
}

}  // namespace
