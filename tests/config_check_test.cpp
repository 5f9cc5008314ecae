// sync-daemon --check on broken configurations and filter files: each
// problem printed with its line, and the exit status saying whether the
// daemon can run.
#include "DaemonProcess.h"
#include "RunProgram.h"
#include "TestServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Exit status of --check when the daemon could not run with the configuration; a warning alone
// still exits 0, as the typo case shows.
constexpr int kCannotRun = 1;
// DaemonLayout's configuration has 8 lines; a case's own lines follow.
constexpr const char* kFirstExtraLine = ":9: ";

// One table row: extra_conf is appended to the layout's configuration, says is text that must
// appear somewhere in the output, exit_status the status expected.
struct BrokenCase {
    const char* name;
    std::string extra_conf;
    // Empty: the layout's filter is kept.
    std::string filter;
    std::string says;
    int exit_status;
};

TEST(ConfigCheck, ATableOfBrokenConfigurationsAndFilters) {
    // A filter holding only a version 1.1 header; the filter cases append sections to it.
    const std::string valid_filter = "[Version]\nmajor = 1\nminor = 1\n";
    // Messages name the line, ':9: ' being the first extra line; the empty session is reported as
    // a missing key with no line, and filter problems name the filter's path and its own line
    // numbers.
    const std::vector<BrokenCase> cases = {
        {"typo in a key", "sever=127.0.0.1\n", "", std::string(kFirstExtraLine) + "warning: unknown key 'sever'; did you mean 'server'?", 0},
        {"empty value", "user=\n", "", std::string(kFirstExtraLine) + "error: empty value; write key=\"\" for an empty one", kCannotRun},
        {"unquoted blank", "client=my pc\n", "", std::string(kFirstExtraLine) + "error: text after the value; quote a value that holds blanks", kCannotRun},
        {"no equals sign", "worker_count 3\n", "", std::string(kFirstExtraLine) + "error: expected '=' after the key", kCannotRun},
        {"open quote", "client=\"my pc\n", "", std::string(kFirstExtraLine) + "error: missing closing quote", kCannotRun},
        {"tilde in a path", "watch=~/Sync\n", "", std::string(kFirstExtraLine) + "error: watch starts with '~', which is not expanded", kCannotRun},
        {"missing session", "session=\"\"\n", "", ": error: missing key 'session'", kCannotRun},
        {"filter line", "", valid_filter + "[File]\nblack_ext = tmp\n", "/conf/filter: line 5: ", kCannotRun},
        {"filter unknown key of 1.0", "", "[Version]\nmajor = 1\nminor = 0\n[File]\ncolour = \"x\"\n",
         "/conf/filter: unknown keys, which only a filter of version 1.1 or later may hold", kCannotRun},
        {"valid", "", "", ": sync-daemon can run with it", 0},
    };
    for (const BrokenCase& c : cases) {
        // Names the row in any failure, since every row runs inside this one test.
        SCOPED_TRACE(c.name);
        DaemonLayout layout(c.extra_conf);
        // An empty filter keeps the layout's own valid filter file.
        if (!c.filter.empty()) WriteFileText(layout.filter(), c.filter);
        const ProgramResult result = RunProgram(SYNC_DAEMON_PATH, {"--check", layout.conf()});
        EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        // --check must only report; a log file at the layout's log path would mean the daemon went
        // on to start.
        EXPECT_EQ(access(layout.log_path().c_str(), F_OK), -1) << "the daemon started";
    }
}

TEST(ConfigCheck, NamesAMissingFilterAndAWatchFolderThatIsNotOne) {
    DaemonLayout layout;
    // Removing the filter and adding a watch that names a plain file gives two errors, and both
    // must appear in the output of one run.
    unlink(layout.filter().c_str());
    const std::string file = layout.dir().Write("not-a-folder", "x");
    WriteFileText(layout.conf(), ReadFileText(layout.conf()) + "watch=" + file + "\n");
    const ProgramResult result = RunProgram(SYNC_DAEMON_PATH, {"--check", layout.conf()});
    EXPECT_EQ(result.exit_status, kCannotRun);
    EXPECT_NE(result.output.find(": error: the filter file " + layout.filter() + ": cannot open it: No such file"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(std::string(kFirstExtraLine) + "error: the watch folder " + file + " is not a folder"),
              std::string::npos)
        << result.output;
}

// --check contacts a running test server with the configured session; a session it refuses is only
// a warning, so the exit status stays 0 in both cases.
TEST(ConfigCheck, AsksTheServerAboutTheSession) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    const struct {
        const char* session;
        bool refused;
    } cases[] = {{kTestServerSession, false}, {"not-a-session", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        DaemonLayout layout("port=" + std::to_string(server.port()) + "\nsession=" + c.session + "\n");
        const ProgramResult result = RunProgram(SYNC_DAEMON_PATH, {"--check", layout.conf()});
        EXPECT_EQ(result.exit_status, 0) << result.output;
        const std::string refusal = ":10: warning: the server 127.0.0.1:" + std::to_string(server.port()) +
                                    " refuses the session: -6 Authentication failure";
        EXPECT_EQ(result.output.find(refusal) != std::string::npos, c.refused) << result.output;
        // Every case must reach the server, and a missing event daemon at the layout's
        // fsevent.sock is still reported as a warning.
        EXPECT_EQ(result.output.find("cannot reach the server"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("warning: no event daemon serves " + layout.dir() / "fsevent.sock"),
                  std::string::npos)
            << result.output;
    }
}

}  // namespace
