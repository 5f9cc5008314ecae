// How many exchanges the daemon has in flight, seen from the server: the
// connections grow past the first few while every one is busy, and a
// server that admits no more only slows the daemon down.
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kConnect = "SCMD_REQUEST_CONNECT";
constexpr const char* kUpload = "SCMD_EVT_RECV_2";
// The connections the pool starts with.
constexpr size_t kFirstConnections = 4;

std::vector<std::string> Files(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back("/f" + std::to_string(i) + ".txt");
    return paths;
}

// Every file written before the start, so the start-up rescan hands them
// all to the workers at once; each upload is held on the server so they
// overlap.
void UploadHeldFiles(SyncFixture& sync, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) sync.WriteLocal(path, "content of " + path);
    sync.server().SetFaults("upload delay 400 always\n");
    sync.StartDaemon();
    const bool all_shared = SyncFixture::WaitUntil([&] {
        for (const std::string& path : paths) {
            if (!sync.ShareHolds(path, "content of " + path)) return false;
        }
        return true;
    });
    ASSERT_TRUE(all_shared) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    for (const std::string& path : paths) EXPECT_EQ(sync.Requests(kUpload, path).size(), 1u) << path;
}

TEST(Connections, GrowPastTheFirstWhileEveryOneIsBusy) {
    SyncFixture::Options options;
    options.start_daemon = false;
    options.conf = "worker_count=10\nmax_connections=12\n";
    SyncFixture sync(options);
    ASSERT_NO_FATAL_FAILURE(UploadHeldFiles(sync, Files(20)));
    // Each connection is admitted once and then kept alive.
    EXPECT_GT(sync.Requests(kConnect, "-").size(), kFirstConnections + 4) << sync.Log();
}

TEST(Connections, AServerThatAdmitsNoMoreOnlySlowsTheDaemonDown) {
    constexpr int kServerLimit = 6;
    SyncFixture::Options options;
    options.start_daemon = false;
    options.conf = "worker_count=12\nmax_connections=16\n";
    options.server_args = {"--max-connections", std::to_string(kServerLimit)};
    SyncFixture sync(options);
    ASSERT_NO_FATAL_FAILURE(UploadHeldFiles(sync, Files(24)));
    EXPECT_TRUE(sync.TreesMatch());
    const std::string log = sync.Log();
    EXPECT_NE(log.find("the server admits no more connections"), std::string::npos) << log;
    // No upload failed for want of a connection, and none was set aside.
    EXPECT_EQ(log.find("UploadFile: Failed to establish communication channel"), std::string::npos) << log;
    EXPECT_EQ(ReadFileText(sync.ExcepList()), "");
}

}  // namespace
