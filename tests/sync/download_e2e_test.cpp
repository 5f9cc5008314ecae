// Server changes reaching the watch folder, seen from outside: the test
// server and the daemon as processes, the share changed through the
// server's subcommands, the result read from the folder, the daemon's
// databases, the server's request log and a fake UI.
#include "Event.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>
#include <iostream>

namespace {

TEST(DownloadE2E, NewFilesAndFoldersArriveByteForByte) {
    SyncFixture sync;
    sync.PutShare("/hello.txt", "hello\n");
    const uint64_t last = sync.PutShare("/docs/2024/report.txt", "report\n", kFixtureMtime + 60);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
    std::cout << sync.layout().log_path() << " " << sync.Log().size() << "\n" << sync.Log();
}

}  // namespace
