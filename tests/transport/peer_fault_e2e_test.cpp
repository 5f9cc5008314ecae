// A peer on the daemon's way that is wrong at start-up: a certificate that
// does not verify, a proxy that refuses, a relay that never answers. The
// daemon logs why, shows the lost connection in the UI, keeps running, and
// syncs by itself once the peer is put right.
#include "ErrorCodes.h"
#include "SyncFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const auto* const kBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr const char* kProxyUser = "fault-proxy-user";
constexpr const char* kProxyPassword = "fault-proxy-secret";
// Short, so that a silent peer costs the test little: each attempt waits
// (at least) this long for the relay's answer.
constexpr const char* kShortChannelTimeout = "channel_timeout=1\n";

// What a case may hold besides the fixture's own peers.
struct Stand {
    std::unique_ptr<RefusingProxy> refusing;
};

struct FaultCase {
    const char* name;
    ConnectionMode mode;
    bool tls;
    // Whether client.conf names proxy credentials.
    bool proxy_credentials;
    // Makes the fixture's peers wrong before the daemon starts.
    std::function<void(SyncFixture&, Stand&)> break_peer;
    // Puts them right while the daemon runs.
    std::function<void(SyncFixture&, Stand&)> fix_peer;
    // In the daemon's log while the peer is wrong.
    std::string logged;
    // The wrong peer never answers.
    bool silent_peer = false;
};

TinyproxyProcess::Options AuthProxy(const std::string& password) {
    return TinyproxyProcess::Options{kProxyUser, password, {}};
}

const FaultCase kFaults[] = {
    {"ExpiredCertificate", CONNECTION_NORMAL, true, true,
     [](SyncFixture& sync, Stand&) {
         sync.RestartServer(TestCertificates().expired_cert, TestCertificates().expired_key);
     },
     [](SyncFixture& sync, Stand&) {
         sync.RestartServer(TestCertificates().server_cert, TestCertificates().server_key);
     },
     "TLS peer certificate refused: certificate has expired"},
    {"CertificateOfAnotherAddress", CONNECTION_NORMAL, true, true,
     [](SyncFixture& sync, Stand&) {
         sync.RestartServer(TestCertificates().other_ip_cert, TestCertificates().other_ip_key);
     },
     [](SyncFixture& sync, Stand&) {
         sync.RestartServer(TestCertificates().server_cert, TestCertificates().server_key);
     },
     "TLS peer certificate refused: IP address mismatch"},
    {"SelfSignedRelay", CONNECTION_TUNNEL, true, true,
     [](SyncFixture& sync, Stand&) {
         sync.relay()->Restart(RelayProcess::Options{TestCertificates().self_signed_cert,
                                                     TestCertificates().self_signed_key, "none", 10, {}});
     },
     [](SyncFixture& sync, Stand&) { sync.relay()->Restart(RelayProcess::Options()); },
     "TLS peer certificate refused: "},
    {"ProxyWantsCredentials407", CONNECTION_PROXY, false, false,
     [](SyncFixture& sync, Stand&) { sync.proxy()->Restart(AuthProxy(kProxyPassword)); },
     [](SyncFixture& sync, Stand&) { sync.proxy()->Restart(TinyproxyProcess::Options()); }, " 407 "},
    {"ProxyRefusesThePassword401", CONNECTION_PROXY, true, true,
     [](SyncFixture& sync, Stand&) { sync.proxy()->Restart(AuthProxy("not-what-the-daemon-has")); },
     [](SyncFixture& sync, Stand&) { sync.proxy()->Restart(AuthProxy(kProxyPassword)); }, " 401 "},
    {"ProxyForbidsThePort403", CONNECTION_PROXY, false, true,
     [](SyncFixture& sync, Stand&) {
         sync.proxy()->Restart(TinyproxyProcess::Options{kProxyUser, kProxyPassword, {sync.server().port() + 1}});
     },
     [](SyncFixture& sync, Stand&) { sync.proxy()->Restart(AuthProxy(kProxyPassword)); }, " 403 "},
    {"ProxyGatewayDown502", CONNECTION_PROXY, true, true,
     [](SyncFixture& sync, Stand& stand) {
         sync.proxy()->Stop();
         stand.refusing = std::make_unique<RefusingProxy>("HTTP/1.1 502 Bad Gateway", sync.proxy()->port());
     },
     [](SyncFixture& sync, Stand& stand) {
         stand.refusing->Stop();
         ASSERT_TRUE(sync.proxy()->Start());
     },
     " 502 "},
    {"SilentRelay", CONNECTION_PROXY_TUNNEL, true, true,
     [](SyncFixture& sync, Stand&) {
         RelayProcess::Options silent;
         silent.fault = "silence";
         sync.relay()->Restart(silent);
     },
     [](SyncFixture& sync, Stand&) { sync.relay()->Restart(RelayProcess::Options()); },
     "tunnel: no answer from the relay", true},
};

bool Reported(const std::vector<int>& errors, int code) {
    return std::find(errors.begin(), errors.end(), code) != errors.end();
}

bool LastReported(const std::vector<int>& errors, int code) { return !errors.empty() && errors.back() == code; }

// Whether the server admitted any channel.
bool AnyAdmission(SyncFixture& sync) {
    const std::vector<std::string> lines = sync.server().RequestLogLines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.rfind("SCMD_REQUEST_CONNECT\t", 0) == 0; });
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class PeerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PeerFault, TheDaemonReportsItRunsOnAndSyncsOnceThePeerIsRight) {
    const FaultCase& c = GetParam();
    SyncFixture::Options options;
    options.start_daemon = false;
    options.conf = c.silent_peer ? kShortChannelTimeout : "";
    options.transport.mode = c.mode;
    options.transport.tls = c.tls;
    if (c.proxy_credentials) options.transport.proxy = AuthProxy(kProxyPassword);
    SyncFixture sync(options);
    Stand stand;
    c.break_peer(sync, stand);
    const uint64_t last = sync.PutShare("/waiting/for the peer.txt", "arrives once the peer is right\n");
    sync.StartDaemon();

    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return Reported(sync.ui().Errors(), -SYNC_ERR_IO); })) << sync.Log();
    EXPECT_NE(sync.Log().find(c.logged), std::string::npos) << sync.Log();
    EXPECT_FALSE(sync.ExistsLocal("/waiting"));
    EXPECT_FALSE(AnyAdmission(sync));

    c.fix_peer(sync, stand);
    ASSERT_TRUE(sync.WaitIdle()) << sync.Log();
    EXPECT_TRUE(sync.TreesMatch());
    EXPECT_EQ(sync.StoredSyncId(), last);
    // The error shown is cleared once the connection is back.
    EXPECT_TRUE(SyncFixture::WaitUntil([&] { return LastReported(sync.ui().Errors(), 0); })) << sync.Log();
    EXPECT_EQ(sync.Log().find(kProxyPassword), std::string::npos);
    EXPECT_EQ(sync.StopDaemon(), 0);
}

INSTANTIATE_TEST_SUITE_P(AtStart, PeerFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
