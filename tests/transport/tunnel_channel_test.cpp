// The relay-tunnel channels against sync-relay and its fault modes, and the
// upgrade request and answer rules.
#include "ErrorCodes.h"
#include "LogCapture.h"
#include "ProtoClient.h"
#include "SocketPeer.h"
#include "TestServer.h"
#include "TransportPeers.h"
#include "TunnelChannel.h"
#include "TunnelHandshake.h"
#include "TunnelSSLChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

// Registering at static initialization makes gtest set up the IgnoreBrokenPipes environment before
// any test runs; the pointer is kept only so that the call happens.
const auto* const kBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr const char* kLoopback = "127.0.0.1";
// Seconds, since the open test compares it with a steady-clock duration; that test allows it plus
// 1.5 s, so a stalling relay has to be cut off by the timeout.
constexpr uint32_t kShortTimeout = 1;

using Clock = std::chrono::steady_clock;

// Only the tunnel switch, loopback address and port are set, and the rest of TunnelInfo keeps its
// defaults; the relay's port is narrowed to uint16_t.
TunnelInfo RelayAt(int port) {
    TunnelInfo tunnel;
    tunnel.use_tunnel = true;
    tunnel.address = kLoopback;
    tunnel.port = static_cast<uint16_t>(port);
    return tunnel;
}

// The trust holds nothing but the test CA file, so a relay certificate from that CA verifies and
// any other is refused.
TlsTrust TrustTestCa() {
    TlsTrust trust;
    trust.ca_file = TestCertificates().ca;
    return trust;
}

using ChannelMaker = std::function<std::unique_ptr<Channel>(const TunnelInfo&, const TlsTrust&)>;

// Every tunnel test loops over this table, so both channel classes meet the same relay and the
// same expectations; each maker passes kTestInterval.
const struct {
    const char* name;
    ChannelMaker make;
} kTunnelKinds[] = {
    {"TunnelChannel",
     [](const TunnelInfo& tunnel, const TlsTrust& trust) {
         return std::make_unique<TunnelChannel>(tunnel, trust, kTestInterval);
     }},
    {"TunnelSSLChannel",
     [](const TunnelInfo& tunnel, const TlsTrust& trust) {
         return std::make_unique<TunnelSSLChannel>(tunnel, trust, kTestInterval);
     }},
};

// For each fault mode of the relay, checks the result of Open and the handshake code the client
// logs.
TEST(TunnelChannel, RelayAnswersDecideTheOpen) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* fault;
        int result;
        // What the client logs about the relay's answer.
        const char* logged;
    } cases[] = {
        {"none", 0, nullptr},
        {"lowercase", 0, nullptr},
        {"no-status", -SYNC_ERR_IO, "ZEVOTunnelClientHandshake: failed, code: -1"},
        {"status-1", -SYNC_ERR_IO, "ZEVOTunnelClientHandshake: failed, code: 1"},
        {"malformed", -SYNC_ERR_IO, "ZEVOTunnelClientHandshake: failed, code: -1"},
        {"endless", -SYNC_ERR_IO, "ZEVOTunnelClientHandshake: failed, code: -402"},
        {"silence", -SYNC_ERR_IO, "ZEVOTunnelClientHandshake: failed, code: -403"},
    };
    // Each fault gets a fresh relay, while the one test server behind it serves every case.
    for (const Case& c : cases) {
        RelayProcess::Options options;
        options.fault = c.fault;
        RelayProcess relay(options);
        ASSERT_TRUE(relay.Start());
        for (const auto& kind : kTunnelKinds) {
            SCOPED_TRACE(std::string(kind.name) + " against a relay with fault " + c.fault);
            LogCapture log;
            std::unique_ptr<Channel> channel = kind.make(RelayAt(relay.port()), TrustTestCa());
            // The timeout is set before Open, so the endless and silence faults fail within it
            // instead of blocking.
            channel->SetTimeout(kShortTimeout);
            const auto start = Clock::now();
            EXPECT_EQ(channel->Open(kLoopback, server.port(), false), c.result);
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kShortTimeout + 1.5);
            if (c.logged) {
                EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
            }
            // A failed open must leave the channel closed, and there is no session to test then.
            if (c.result != 0) {
                EXPECT_TRUE(channel->IsClosed());
                continue;
            }
            // After a successful open, a protocol exchange through the tunnel to the test server
            // must return 0; the version, serial and id it fills are not checked.
            uint8_t version = 0;
            std::string serial, id;
            EXPECT_EQ(ProtoTestConnection(*channel, version, serial, id), 0);
            channel->Close();
        }
    }
}

// The relay presents an expired certificate, so TLS verification against the test CA fails, and
// each kind logs why and returns -SYNC_ERR_IO.
TEST(TunnelChannel, RefusesARelayWhoseCertificateDoesNotVerify) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    RelayProcess::Options options;
    options.cert = TestCertificates().expired_cert;
    options.key = TestCertificates().expired_key;
    RelayProcess relay(options);
    ASSERT_TRUE(relay.Start());
    for (const auto& kind : kTunnelKinds) {
        SCOPED_TRACE(kind.name);
        LogCapture log;
        std::unique_ptr<Channel> channel = kind.make(RelayAt(relay.port()), TrustTestCa());
        EXPECT_EQ(channel->Open(kLoopback, server.port(), false), -SYNC_ERR_IO);
        EXPECT_NE(log.text().find("TLS peer certificate refused: certificate has expired"), std::string::npos);
        EXPECT_NE(log.text().find("Open to SSL connect to tunnel failed"), std::string::npos);
    }
}

// A CR LF in the host would add a header to the request, so Open refuses with
// -SYNC_ERR_INVALID_ARG and stays closed; no test server is started, and port 7690 only fills the
// request.
TEST(TunnelChannel, ASettingThatWouldBreakTheRequestIsRefused) {
    RelayProcess relay;
    ASSERT_TRUE(relay.Start());
    TunnelInfo tunnel = RelayAt(relay.port());
    tunnel.host = "relay.example\r\nX-Injected: yes";
    for (const auto& kind : kTunnelKinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Channel> channel = kind.make(tunnel, TrustTestCa());
        EXPECT_EQ(channel->Open(kLoopback, 7690, false), -SYNC_ERR_INVALID_ARG);
        EXPECT_TRUE(channel->IsClosed());
    }
}

TEST(TunnelChannel, TheRelayKeyMustMatchTheRelays) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    RelayProcess relay;
    ASSERT_TRUE(relay.Start());
    TunnelInfo tunnel = RelayAt(relay.port());
    // Shifting the addend makes the client's key differ from the relay's, and the relay answers
    // with status 3.
    tunnel.key.addend += 1;
    LogCapture log;
    TunnelChannel channel(tunnel, TrustTestCa(), kTestInterval);
    EXPECT_EQ(channel.Open(kLoopback, server.port(), false), -SYNC_ERR_IO);
    EXPECT_NE(log.text().find("ZEVOTunnelClientHandshake: failed, code: 3"), std::string::npos) << log.text();
}

// The expected request is compared byte for byte: header order and the CR LF endings are part of
// the format.
TEST(TunnelHandshake, RequestNamesTheTargetAndEndsWithAnEmptyLine) {
    const auto request = BuildTunnelRequest("relay.example", "10.0.0.1", 7690, "TOKEN");
    ASSERT_TRUE(request);
    EXPECT_EQ(*request,
              "GET /zevo-tunnel HTTP/1.1\r\nHost: relay.example\r\nUpgrade: ZevolanTunnel\r\n"
              "X-Target-Host: 10.0.0.1\r\nX-Target-Port: 7690\r\nX-AuthToken: TOKEN\r\n\r\n");
}

TEST(TunnelHandshake, RequestThatCannotBeWholeIsRefused) {
    EXPECT_FALSE(BuildTunnelRequest("relay\nevil", "10.0.0.1", 7690, "T"));
    EXPECT_FALSE(BuildTunnelRequest("relay", "10.0.0.1\r", 7690, "T"));
    EXPECT_FALSE(BuildTunnelRequest(std::string(kTunnelRequestSize, 'h'), "10.0.0.1", 7690, "T"));
    // The longest host that still fits leaves room for the final empty line.
    const size_t fixed = BuildTunnelRequest("", "10.0.0.1", 7690, "T")->size();
    EXPECT_TRUE(BuildTunnelRequest(std::string(kTunnelRequestSize - 1 - fixed, 'h'), "10.0.0.1", 7690, "T"));
    EXPECT_FALSE(BuildTunnelRequest(std::string(kTunnelRequestSize - fixed, 'h'), "10.0.0.1", 7690, "T"));
}

// The header name matches in any case and space around the value is allowed, but the line has to
// end in LF or CR LF, the value must fit an int and nothing else may follow it.
TEST(TunnelHandshake, OnlyAWellFormedStatusHeaderCounts) {
    struct Case {
        const char* line;
        std::optional<int> status;
    } cases[] = {
        {"X-Target-Status: 0\r\n", 0},
        {"x-target-status: 0\r\n", 0},
        {"X-TARGET-STATUS:7\n", 7},
        {"X-Target-Status: -2 \r\n", -2},
        {"X-Target-Status: 0; ok\r\n", std::nullopt},
        {"X-Target-Status: \r\n", std::nullopt},
        {"X-Target-Status: 0", std::nullopt},
        {"X-Target-Statusx: 0\r\n", std::nullopt},
        {"X-Target-Status: 99999999999\r\n", std::nullopt},
        {"Upgrade: ZevolanTunnel\r\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseTargetStatus(c.line), c.status) << c.line;
}

}  // namespace
