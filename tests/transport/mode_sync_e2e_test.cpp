// A small tree synced both ways through each connection mode, as a new user
// would set it up: the same daemon and server, only client.conf changed. Seen
// from outside: the two trees, the server's request log, what tinyproxy
// and sync-relay logged, and the daemon's log.
#include "RandomBytes.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

const auto* const kBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr const char* kProxyUser = "mode-proxy-user";
constexpr const char* kProxyPassword = "mode-proxy-secret";
// Larger than a few payload blocks, so that content crosses every layer in
// more than one read.
constexpr size_t kLargeFileBytes = 300 * 1024;
// The response field of the server's request log.
constexpr size_t kResponseField = 3;

struct ModeCase {
    const char* name;
    ConnectionMode mode;
    bool tls;
    bool proxy_auth;
    // Whether the server itself holds the TLS session (in the relay modes
    // the relay does).
    bool tls_at_server;
    // The kind of pool the daemon logs that it builds.
    const char* pool;
};

const ModeCase kModes[] = {
    {"Tls", CONNECTION_NORMAL, true, false, true, "normal"},
    {"Proxy", CONNECTION_PROXY, false, true, false, "proxy"},
    {"ProxyTls", CONNECTION_PROXY, true, false, true, "proxy"},
    {"Relay", CONNECTION_TUNNEL, false, false, false, "tunnel"},
    {"RelayTls", CONNECTION_TUNNEL, true, false, false, "tunnel"},
    {"ProxyRelayTls", CONNECTION_PROXY_TUNNEL, true, true, false, "proxy tunnel"},
};

bool AnyLineStarts(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
}

SyncFixture::Options OptionsFor(const ModeCase& c) {
    SyncFixture::Options options;
    options.transport.mode = c.mode;
    options.transport.tls = c.tls;
    if (c.proxy_auth) options.transport.proxy = TinyproxyProcess::Options{kProxyUser, kProxyPassword, {}};
    // Local changes are seen while the daemon runs.
    options.watch_events = true;
    // The pool's kind is a DEBUG line.
    options.debug_switch += "client_task_mgr_debug=7\n";
    return options;
}

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class ModeSync : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSync, ServerChangesArriveRemovalsFollowAndLocalChangesGoUp) {
    const ModeCase& c = GetParam();
    SyncFixture sync(OptionsFor(c));
    ASSERT_TRUE(sync.DaemonRunning());
    sync.PutShare("/docs/readme.txt", "through every layer\n");
    sync.PutShare("/docs/deep/large.bin", RandomBytes(kLargeFileBytes, 11));
    sync.MkdirShare("/empty folder");
    sync.PutShare("/gone.txt", "short-lived\n");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    sync.RemoveShare("/gone.txt");
    sync.RemoveShare("/docs/deep");
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_FALSE(sync.ExistsLocal("/gone.txt"));
    EXPECT_FALSE(sync.ExistsLocal("/docs/deep"));

    sync.WriteLocal("/from here/notes.txt", "written on this side\n");
    EXPECT_TRUE(SyncFixture::WaitUntil([&] {
        for (const auto& upload : sync.Requests("SCMD_EVT_RECV_2", "/from here/notes.txt")) {
            if (upload[kResponseField] == "1") return true;
        }
        return false;
    })) << sync.Log();
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());

    // Every exchange went the configured way.
    const std::vector<std::string> requests = sync.server().RequestLogLines();
    EXPECT_TRUE(AnyLineStarts(requests, "SCMD_REQUEST_CONNECT\t"));
    EXPECT_EQ(AnyLineStarts(requests, "SCMD_REQUEST_SSL\t-\t-\t1"), c.tls_at_server);
    const std::string target = "127.0.0.1:" + std::to_string(sync.server().port());
    if (sync.proxy()) {
        const std::string relay_or_server =
            sync.relay() ? "127.0.0.1:" + std::to_string(sync.relay()->port()) : target;
        EXPECT_NE(sync.proxy()->log().find("CONNECT " + relay_or_server), std::string::npos) << sync.proxy()->log();
    }
    if (sync.relay()) {
        EXPECT_NE(sync.relay()->log().find("tunnel to " + target + " open"), std::string::npos)
            << sync.relay()->log();
    }
    EXPECT_NE(sync.Log().find(std::string("Create ") + c.pool + " connection pool"), std::string::npos);
    EXPECT_EQ(sync.Log().find(kProxyPassword), std::string::npos);
    EXPECT_EQ(sync.StopDaemon(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachMode, ModeSync, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// The pool keeps its channels open between exchanges: a proxy or relay that
// restarts under them leaves them dead, and the next exchange opens anew.
TEST(ModeSync, APeerRestartedBetweenSyncsIsReachedAgain) {
    const struct {
        const char* peer;
        std::function<void(SyncFixture&)> restart;
    } cases[] = {
        {"tinyproxy",
         [](SyncFixture& sync) {
             sync.proxy()->Restart(TinyproxyProcess::Options{kProxyUser, kProxyPassword, {}});
         }},
        {"sync-relay", [](SyncFixture& sync) { sync.relay()->Restart(RelayProcess::Options()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        SyncFixture sync(OptionsFor({"ProxyRelayTls", CONNECTION_PROXY_TUNNEL, true, true, false, "proxy tunnel"}));
        sync.PutShare("/before.txt", "before the restart\n");
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
        c.restart(sync);
        sync.PutShare("/after.txt", "after the restart\n");
        sync.RemoveShare("/before.txt");
        ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
        EXPECT_TRUE(sync.TreesMatch());
        EXPECT_EQ(sync.StopDaemon(), 0);
    }
}

}  // namespace
