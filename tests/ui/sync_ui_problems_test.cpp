// sync-ui --problems after a real daemon ran on a folder with an upload the
// server refuses every time, a filtered file and a file that differs from
// the share's (kept as a conflict copy): each listed with its reason.
#include "DaemonProcess.h"
#include "RunProgram.h"
#include "SocketPeer.h"
#include "TestServer.h"
#include "UiPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

TEST(SyncUiProblems, ListsSetAsideFilteredAndConflictCopies) {
    TestServerProcess::Options server_options;
    // Every upload of /fail/me.txt is refused, so that file can only end up set aside.
    server_options.extra_args = {"--fault", "upload respond 5 always at /fail/me.txt"};
    TestServerProcess server(server_options);
    ASSERT_TRUE(server.Start());
    // The share's /c.txt differs from the local one written below, so the first sync keeps the
    // local version as a conflict copy.
    const std::string theirs = server.scratch().Write("c.txt", "the share's version\n");
    ASSERT_EQ(server.Admin({"put", "/c.txt", theirs}).exit_status, 0);

    // Two attempts with 100 ms waits get the refused upload set aside well within the wait below;
    // client=pcB is the name the conflict copy carries, as the regex checks.
    DaemonLayout layout("session=" + std::string(kTestServerSession) + "\nport=" + std::to_string(server.port()) +
                        "\nclient=pcB\nmax_event_attempts=2\nretry_wait_ms=100\nlong_retry_wait_ms=100\n");
    std::filesystem::create_directories(layout.watch() + "/fail");
    layout.dir().Write("watch/fail/me.txt", "refused\n");
    layout.dir().Write("watch/junk.tmp", "filtered\n");
    layout.dir().Write("watch/c.txt", "my version\n");
    {
        DaemonProcess daemon(layout.conf());
        // The path reaching excep.list means the daemon has set the upload aside.
        ASSERT_TRUE(WaitForText(layout.db() + "/excep.list", "/fail/me.txt", 20000)) << layout.log();
        // The share's text in c.txt shows the conflict was settled and the local version moved to
        // its copy.
        ASSERT_TRUE(WaitForText(layout.watch() + "/c.txt", "the share's version")) << layout.log();
        daemon.Send(std::string(1, '\x01'));  // terminate
        EXPECT_EQ(daemon.WaitExit(), 0);
    }

    // Run after the daemon has exited, so the listing comes only from what it left in its files.
    const ProgramResult result = RunProgram(SYNC_UI_PATH, {"--problems", layout.conf()});
    EXPECT_EQ(result.exit_status, 0) << result.output;
    const std::string& text = result.output;
    EXPECT_NE(text.find("  /fail/me.txt: upload kept failing; tried again later and at the next start"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  /junk.tmp: filtered by " + layout.filter()), std::string::npos) << text;
    // The copy's name is c_pcB_ plus a stamp of three letters and groups of two, four and four
    // digits.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("  /c_pcB_[A-Z][a-z]{2}-[0-9]{2}-[0-9]{4}-[0-9]{4}\\.txt: kept your version of /c\\.txt \\(")))
        << text;
    EXPECT_EQ(text.find("/c.txt: "), std::string::npos) << "the original is not a problem\n" << text;
    // find equals rfind only if the path, already found above, occurs exactly once.
    EXPECT_EQ(text.find("/fail/me.txt"), text.rfind("/fail/me.txt")) << "a set-aside change is told once\n" << text;

    // The same in one line from a running sync-ui (a stand-in daemon, so
    // that nothing retries the set-aside change meanwhile).
    const int ui_port = PickFreePort();
    // Appending ui_port gives the running sync-ui a port to listen on.
    WriteFileText(layout.conf(), ReadFileText(layout.conf()) + "ui_port=" + std::to_string(ui_port) + "\n");
    const std::string output = layout.dir() / "sync-ui.out";
    DaemonProcess ui({SYNC_UI_PATH, "--plain", "--daemon", WriteStandInDaemon(layout.dir(), 0), layout.conf()},
                     output);
    ASSERT_TRUE(WaitForText(output, "started sync-daemon")) << ReadFileText(output);
    ui.Send("problems\n");
    // One of each kind is counted, and the newest conflict copy is named.
    EXPECT_TRUE(WaitForText(output, "problems: 1 set aside, 1 not synced, 1 conflict copy (newest: /c_pcB_"))
        << ReadFileText(output);
    EXPECT_TRUE(WaitForText(output, "kept your version of /c.txt); sync-ui --problems " + layout.conf() + " lists them"))
        << ReadFileText(output);
    ui.Send("quit\n");
    EXPECT_EQ(ui.WaitExit(), 0);
}

// With no sync ever run, each of the three sections prints "none" and the exit status is still 0.
TEST(SyncUiProblems, AFolderNeverSyncedHasNone) {
    DaemonLayout layout;
    const ProgramResult result = RunProgram(SYNC_UI_PATH, {"--problems", layout.conf()});
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(result.output,
              "Set aside (tried again later and at the next start): none\nNot synced: none\nConflict copies (newest first): none\n");
}

}  // namespace
