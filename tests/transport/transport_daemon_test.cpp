// sync-daemon as a user runs it: each connection mode chosen by client.conf
// lines only, observed from outside (the daemon's log, the server's
// request log).
#include "DaemonProcess.h"
#include "PassCodec.h"
#include "TestServer.h"
#include "TransportPeers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr const char* kStarted = "main thread starts receiving events";
constexpr const char* kProxyUser = "daemon-proxy-user";
constexpr const char* kProxyPassword = "daemon-proxy-secret";

TestServerProcess::Options TlsServerOptions(const std::string& cert, const std::string& key) {
    TestServerProcess::Options options;
    options.extra_args = {"--tls-cert", cert, "--tls-key", key};
    return options;
}

bool Logged(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
}

std::string ServerConf(int port) {
    return "port=" + std::to_string(port) + "\nca_file=\"" + TestCertificates().ca + "\"\n";
}

// Starts the daemon on |layout|, waits for its start-up connection check,
// then terminates it with command byte 1.
void RunDaemonUntil(const DaemonLayout& layout, const std::string& awaited) {
    DaemonProcess daemon(layout.conf());
    EXPECT_TRUE(WaitForText(layout.log_path(), kStarted)) << layout.log();
    EXPECT_TRUE(WaitForText(layout.log_path(), awaited)) << layout.log();
    daemon.Send("\x01");
    EXPECT_EQ(daemon.WaitExit(), 0);
}

TEST(TransportDaemon, EachModeReachesTheServerByClientConfAlone) {
    TestServerProcess server(TlsServerOptions(TestCertificates().server_cert, TestCertificates().server_key));
    RelayProcess relay;
    TinyproxyProcess proxy(TinyproxyProcess::Options{kProxyUser, kProxyPassword, {}});
    ASSERT_TRUE(server.Start() && relay.Start() && proxy.Start());
    std::string encoded_password;
    SyncPassEnc(kProxyPassword, encoded_password);
    const std::string proxy_conf = "UseProxy=true\nProxySrvIP=127.0.0.1\nProxySrvPort=" +
                                   std::to_string(proxy.port()) + "\nProxyUsrName=" + kProxyUser +
                                   "\nProxyPassword=\"" + encoded_password + "\"\n";
    const std::string tunnel_conf = "UseTunnel=true\nTunnelSrvIP=127.0.0.1\nTunnelSrvPort=" +
                                    std::to_string(relay.port()) + "\n";
    struct Case {
        const char* mode;
        std::string conf;
        // Whether the server itself admits a TLS session.
        bool tls_at_server;
    } cases[] = {
        {"direct", "UseSSL=true\n", true},
        {"proxy", "UseSSL=true\n" + proxy_conf, true},
        {"tunnel", "UseSSL=true\n" + tunnel_conf, false},
        {"proxy tunnel", "UseSSL=true\n" + proxy_conf + tunnel_conf, false},
        {"proxy tunnel", proxy_conf + tunnel_conf, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        const size_t requests_before = server.RequestLogLines().size();
        DaemonLayout layout(ServerConf(server.port()) + c.conf);
        RunDaemonUntil(layout, std::string("answered over the ") + c.mode + " connection");
        const auto lines = server.RequestLogLines();
        const std::vector<std::string> added(lines.begin() + static_cast<long>(requests_before), lines.end());
        EXPECT_TRUE(Logged(added, "SCMD_TEST_CONN\t"));
        EXPECT_EQ(Logged(added, "SCMD_REQUEST_SSL\t-\t-\t1"), c.tls_at_server);
        EXPECT_EQ(layout.log().find(kProxyPassword), std::string::npos);
    }
}

TEST(TransportDaemon, AnUnverifiableServerIsRefusedAndTheDaemonRunsOn) {
    TestServerProcess server(TlsServerOptions(TestCertificates().expired_cert, TestCertificates().expired_key));
    ASSERT_TRUE(server.Start());
    DaemonLayout layout(ServerConf(server.port()) + "UseSSL=true\n");
    RunDaemonUntil(layout, "Connection test: cannot open the direct connection");
    EXPECT_NE(layout.log().find("TLS peer certificate refused: certificate has expired"), std::string::npos);
    EXPECT_FALSE(Logged(server.RequestLogLines(), "SCMD_TEST_CONN\t"));
}

TEST(TransportDaemon, WarnsAtStartAboutUnprotectedSessions) {
    struct Case {
        std::string conf;
        const char* warning;
    } cases[] = {
        {"UseSSL=true\nproto_version=3\n", "UseSSL is ignored with protocol 3"},
        {"UseTunnel=true\nTunnelSrvIP=127.0.0.1\nTunnelSrvPort=1\n",
         "The relay tunnel without UseSSL carries the session in plain text"},
        {"UseSSL=true\ntls_verify=false\n", "tls_verify=false: TLS peers are not checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        DaemonLayout layout(c.conf);
        RunDaemonUntil(layout, std::string("[WARNING] client-task-mgr("));
        EXPECT_NE(layout.log().find(c.warning), std::string::npos) << layout.log();
    }
}

}  // namespace
