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

ProgramResult Install(const TestDir& home) {
    return RunProgram("env", {"HOME=" + home.path(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "BUILD_DIR=" + kBuildDir,
                              "bash", std::string(SYNC_SOURCE_DIR) + "/scripts/install-user.sh", "--no-systemctl"});
}

// ExecStart with the specifiers a user manager fills in.
std::string UnitCommand(const std::string& unit, const TestDir& home) {
    std::smatch match;
    if (!std::regex_search(unit, match, std::regex("\nExecStart=([^\n]*)\n"))) return std::string();
    std::string command = match[1];
    command = std::regex_replace(command, std::regex("%h"), home.path());
    return std::regex_replace(command, std::regex("%E"), home / ".config");
}

TEST(InstallUser, InstallsProgramsUnitAndAPrivateConfiguration) {
    TestDir home;
    const ProgramResult result = Install(home);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("systemctl --user enable --now sync-ui.service"), std::string::npos);

    for (const char* program : {".local/bin/sync-daemon", ".local/bin/sync-ui"}) {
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
    EXPECT_NE(ReadFileText(home / ".local/share/syncfolder/conf/filter").find("[Version]"), std::string::npos);

    // A second run keeps what the user wrote.
    WriteFileText(conf, "user=me\n");
    ASSERT_EQ(Install(home).exit_status, 0);
    EXPECT_EQ(ReadFileText(conf), "user=me\n");
}

TEST(InstallUser, TheUnitsCommandRunsTheDaemonUntilStopped) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    TestDir home;
    ASSERT_EQ(Install(home).exit_status, 0);
    const std::string conf = home / ".config/syncfolder/client.conf";
    const int ui_port = PickFreePort();
    WriteFileText(conf, ReadFileText(conf) + "session=" + kTestServerSession + "\nserver=127.0.0.1\nport=" +
                            std::to_string(server.port()) + "\nui_port=" + std::to_string(ui_port) + "\n");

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
