// Every connection mode against real peers on 127.0.0.1: the TLS test
// server, sync-relay and tinyproxy (with and without authentication). Each
// channel opens, carries the connection test, and closes.
#include "ChannelFactory.h"
#include "ProtoClient.h"
#include "ProxyChannel.h"
#include "ProxySSLChannel.h"
#include "ProxyTunnelChannel.h"
#include "ProxyTunnelSSLChannel.h"
#include "SSLChannel.h"
#include "TestServer.h"
#include "TransportPeers.h"
#include "TunnelChannel.h"
#include "TunnelSSLChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <typeinfo>

namespace {

const auto* const kBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr const char* kLoopback = "127.0.0.1";
constexpr uint32_t kTestTimeout = 5;
constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kProxyPassword = "proxy-pass-4711";

TestServerProcess::Options TlsServerOptions() {
    TestServerProcess::Options options;
    options.extra_args = {"--tls-cert", TestCertificates().server_cert, "--tls-key", TestCertificates().server_key};
    return options;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.compare(0, prefix.size(), prefix) == 0;
    }));
}

struct Peers {
    TestServerProcess server{TlsServerOptions()};
    RelayProcess relay;
    TinyproxyProcess open_proxy;
    TinyproxyProcess auth_proxy{TinyproxyProcess::Options{kProxyUser, kProxyPassword, {}}};

    bool Start() { return server.Start() && relay.Start() && open_proxy.Start() && auth_proxy.Start(); }
};

TEST(ConnectionModes, EveryKindCarriesTheSessionToTheServer) {
    Peers peers;
    ASSERT_TRUE(peers.Start());
    struct Case {
        bool use_proxy;
        bool proxy_auth;
        bool use_tunnel;
        bool use_tls;
        const std::type_info& kind;
        // Whether the server itself speaks TLS with the client.
        bool tls_at_server;
    } cases[] = {
        {false, false, false, false, typeid(Channel), false},
        {false, false, false, true, typeid(SSLChannel), true},
        {true, false, false, false, typeid(ProxyChannel), false},
        {true, true, false, false, typeid(ProxyChannel), false},
        {true, false, false, true, typeid(ProxySSLChannel), true},
        {true, true, false, true, typeid(ProxySSLChannel), true},
        {false, false, true, false, typeid(TunnelChannel), false},
        {false, false, true, true, typeid(TunnelSSLChannel), false},
        {true, false, true, false, typeid(ProxyTunnelChannel), false},
        {true, true, true, false, typeid(ProxyTunnelChannel), false},
        {true, false, true, true, typeid(ProxyTunnelSSLChannel), false},
        {true, true, true, true, typeid(ProxyTunnelSSLChannel), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.name()) + (c.proxy_auth ? " with proxy authentication" : ""));
        ProxyInfo proxy;
        proxy.use_proxy = c.use_proxy;
        proxy.address = kLoopback;
        proxy.port = static_cast<uint16_t>(c.proxy_auth ? peers.auth_proxy.port() : peers.open_proxy.port());
        if (c.proxy_auth) {
            proxy.user = kProxyUser;
            proxy.password = kProxyPassword;
        }
        TunnelInfo tunnel;
        tunnel.use_tunnel = c.use_tunnel;
        tunnel.address = kLoopback;
        tunnel.port = static_cast<uint16_t>(peers.relay.port());
        TlsTrust trust;
        trust.ca_file = TestCertificates().ca;

        const size_t tls_before = CountLines(peers.server.RequestLogLines(), "SCMD_REQUEST_SSL\t-\t-\t1");
        const size_t tests_before = CountLines(peers.server.RequestLogLines(), "SCMD_TEST_CONN\t");
        std::unique_ptr<Channel> channel = CreateChannelByConnectionType(proxy, tunnel, c.use_tls, trust);
        ASSERT_NE(channel, nullptr);
        const Channel& made = *channel;
        EXPECT_EQ(typeid(made), c.kind);
        channel->SetTimeout(kTestTimeout);
        ASSERT_EQ(channel->Open(kLoopback, peers.server.port(), false), 0);
        uint8_t version = 0;
        std::string serial, server_id;
        EXPECT_EQ(ProtoTestConnection(*channel, version, serial, server_id), 0);
        EXPECT_FALSE(server_id.empty());
        EXPECT_EQ(channel->Close(), 0);

        const auto lines = peers.server.RequestLogLines();
        EXPECT_EQ(CountLines(lines, "SCMD_TEST_CONN\t"), tests_before + 1);
        EXPECT_EQ(CountLines(lines, "SCMD_REQUEST_SSL\t-\t-\t1"), tls_before + (c.tls_at_server ? 1 : 0));
    }
}

}  // namespace
