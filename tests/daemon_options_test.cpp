// sync-daemon run by hand with an option: it explains itself and starts
// nothing.
#include "ProductVersion.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

namespace {

TEST(DaemonOptions, HelpAndVersionAnswerAndExit) {
    for (const char* option : {"--help", "-h"}) {
        const ProgramResult help = RunProgram(SYNC_DAEMON_PATH, {option});
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(help.output.rfind("Usage: sync-daemon [CONF]\n", 0), 0u) << help.output;
        EXPECT_NE(help.output.find("1 terminate, 2 resume, 3 pause, 4 reload"), std::string::npos);
    }
    const ProgramResult version = RunProgram(SYNC_DAEMON_PATH, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.output, std::string("sync-daemon ") + kSyncVersion + "\n");
}

TEST(DaemonOptions, AnUnknownOptionIsAUsageError) {
    const ProgramResult result = RunProgram(SYNC_DAEMON_PATH, {"--verbose"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.output, "");  // the usage goes to standard error
}

}  // namespace
