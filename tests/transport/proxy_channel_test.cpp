// The proxy channels through tinyproxy and through a scripted proxy: the
// CONNECT request, Basic authentication, the system proxy, and every way a
// proxy can refuse.
#include "ErrorCodes.h"
#include "LogCapture.h"
#include "Logger.h"
#include "ProtoClient.h"
#include "ProxyChannel.h"
#include "ProxySSLChannel.h"
#include "SocketPeer.h"
#include "TestServer.h"
#include "TransportPeers.h"
#include "ZEVOProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Registered as a global gtest environment, so its set-up runs once before any test in this
// binary.
const auto* const kBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr const char* kLoopback = "127.0.0.1";
// Seconds handed to SetTimeout; the refusal test requires each failed Open to return within this
// plus one second.
constexpr uint32_t kShortTimeout = 1;
// Milliseconds a scripted proxy waits for its one connection before its thread ends without doing
// anything.
constexpr int kPeerWaitMs = 5000;
constexpr const char* kUser = "proxy-user";
constexpr const char* kPassword = "s3cret-proxy-pass";
// base64 of "proxy-user:s3cret-proxy-pass"
constexpr const char* kBasicCredentials = "cHDuxGluuDIsxhhhK8RkJKFxfEEbqMztsLRknn==";

using Clock = std::chrono::steady_clock;

// Hands LogMSG_c to ZEVOProxyInitLogger once, before any test runs; the tests below look for the
// proxy code's messages in the text that LogCapture collects.
class ProxyLogging : public ::testing::Environment {
public:
    void SetUp() override { ZEVOProxyInitLogger(LogMSG_c); }
};
const auto* const kProxyLogging = ::testing::AddGlobalTestEnvironment(new ProxyLogging);

// Settings for a proxy on loopback at port, with no user or password; callers add credentials or
// the system-proxy switch themselves.
ProxyInfo ProxyAt(int port) {
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.address = kLoopback;
    proxy.port = static_cast<uint16_t>(port);
    return proxy;
}

// kAnswer writes the given reply after the request head, kClose drops the connection without a
// word, and kSilent keeps it open and writes nothing.
enum class ProxyPlay { kAnswer, kClose, kSilent };

// A scripted proxy: takes one connection, keeps the request head, then
// answers with |answer|, closes at once, or says nothing.
class ScriptedProxy {
public:
    // thread_ is declared after listener_, request_ and done_, so those are built before the
    // thread starts Run; moving thread_ above them would let Run touch members that do not exist
    // yet.
    ScriptedProxy(ProxyPlay play, std::string answer = std::string())
        : thread_([this, play, answer] { Run(play, answer); }) {}
    // done_ is set before the join so that an answering or silent proxy leaves its polling loop;
    // without it the destructor would hang until the channel sent or closed.
    ~ScriptedProxy() {
        done_.store(true);
        thread_.Join();
    }
    int port() const { return listener_.port(); }
    // Read only after Open has returned: the proxy thread appends to request_ without a lock, and
    // an answering proxy writes its reply only once the whole head is in.
    const std::string& request() const { return request_; }

private:
    // The head is read one byte at a time, so reading stops exactly at the blank line and takes
    // nothing that follows it; an end of stream before then ends the peer.
    void Run(ProxyPlay play, const std::string& answer) {
        UniqueFd fd = listener_.Accept(kPeerWaitMs);
        if (!fd) return;
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = ReadRaw(fd.get(), 1);
            if (byte.empty()) return;
            request_ += byte;
        }
        // Returning drops the UniqueFd, so the channel sees the connection end before any answer.
        if (play == ProxyPlay::kClose) return;
        if (play == ProxyPlay::kAnswer) WriteRaw(fd.get(), answer);
        // Keeps the connection open, polling in 20 ms steps, until the destructor sets done_ or
        // Available reports something from the channel.
        while (!done_.load() && Available(fd.get(), 20) == 0) {
        }
    }

    LoopbackListener listener_;
    std::string request_;
    std::atomic<bool> done_{false};
    PeerThread thread_;
};

// Each way a proxy can refuse must make Open return -SYNC_ERR_IO within the timeout, leave the
// channel closed, and log both the specific reason and the general connect failure.
TEST(ProxyChannel, EveryRefusalFailsTheOpenWithinTheTimeout) {
    // A 200 status followed by 200 filler header lines and no blank line, so the head never ends
    // and the channel has to stop reading it on its own.
    const std::string endless = "HTTP/1.1 200 OK\r\n" + [] {
        std::string lines;
        for (int i = 0; i < 200; ++i) lines += "X-Filler: " + std::to_string(i) + "\r\n";
        return lines;
    }();
    struct Case {
        ProxyPlay play;
        std::string answer;
        const char* logged;
    } cases[] = {
        {ProxyPlay::kAnswer, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "'HTTP/1.1 407 Proxy Authentication Required'"},
        {ProxyPlay::kAnswer, "HTTP/1.1 403 Forbidden\r\n\r\n", "'HTTP/1.1 403 Forbidden'"},
        {ProxyPlay::kAnswer, "HTTP/1.0 502 Bad Gateway\r\n\r\n", "'HTTP/1.0 502 Bad Gateway'"},
        {ProxyPlay::kAnswer, "SSH-2.0-OpenSSH_9.2\r\n\r\n", "the proxy's answer is not HTTP"},
        {ProxyPlay::kAnswer, endless, "the proxy's answer has no end within"},
        {ProxyPlay::kClose, "", "the proxy closed the connection before it answered"},
        {ProxyPlay::kSilent, "", "the proxy did not answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        LogCapture log;
        ScriptedProxy proxy(c.play, c.answer);
        // 7690 is only the CONNECT target: the scripted proxy never dials it, so nothing has to
        // listen there.
        ProxyChannel channel(ProxyAt(proxy.port()), kTestInterval);
        channel.SetTimeout(kShortTimeout);
        const auto start = Clock::now();
        EXPECT_EQ(channel.Open(kLoopback, 7690, false), -SYNC_ERR_IO);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kShortTimeout + 1.0);
        EXPECT_TRUE(channel.IsClosed());
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("ProxyChannel::Open: fail to connect to proxy server (127.0.0.1:"),
                  std::string::npos);
    }
}

// The request head is compared byte for byte: CONNECT line, Host header, then the Basic header
// built from user and password.
TEST(ProxyChannel, SendsBasicCredentialsAndNeverLogsThePassword) {
    // Debug switches raised to 7 so that the check on the password covers the channel's and the
    // proxy's debug output as well.
    LogCapture log("channel_debug=7\nproxy_debug=7\n");
    ScriptedProxy proxy(ProxyPlay::kAnswer, "HTTP/1.1 200 Connection established\r\n\r\n");
    ProxyInfo settings = ProxyAt(proxy.port());
    settings.user = kUser;
    settings.password = kPassword;
    ProxyChannel channel(settings, kTestInterval);
    ASSERT_EQ(channel.Open(kLoopback, 7690, false), 0);
    EXPECT_EQ(proxy.request(), std::string("CONNECT 127.0.0.1:7690 HTTP/1.1\r\nHost: 127.0.0.1:7690\r\n"
                                           "Proxy-Authorization: Basic ") +
                                   kBasicCredentials + "\r\n\r\n");
    // Closed before the log is searched, so anything Close logs is covered by the checks too.
    channel.Close();
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    EXPECT_EQ(log.text().find(kBasicCredentials), std::string::npos);
}

// A user name holding CR LF would add a header line of its own to the CONNECT request; Open has to
// refuse such settings with -SYNC_ERR_IO.
TEST(ProxyChannel, RefusesSettingsThatWouldChangeTheRequest) {
    LoopbackListener proxy;
    ProxyInfo settings = ProxyAt(proxy.port());
    settings.user = "user\r\nX-Injected: yes";
    settings.password = kPassword;
    ProxyChannel channel(settings, kTestInterval);
    EXPECT_EQ(channel.Open(kLoopback, 7690, false), -SYNC_ERR_IO);
    // Refused before the proxy was even reached.
    EXPECT_FALSE(proxy.Accept(100).valid());
}

// The flag is raised 200 ms in, while the silent proxy keeps Open waiting; Open must then return
// -SYNC_ERR_INTERRUPTED in under 2 s.
TEST(ProxyChannel, StopFlagEndsTheWaitForTheProxy) {
    ScriptedProxy proxy(ProxyPlay::kSilent);
    ProxyChannel channel(ProxyAt(proxy.port()), kTestInterval);
    StopFlag stop{0};
    channel.SetFlag(&stop);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.store(1);
    });
    const auto start = Clock::now();
    EXPECT_EQ(channel.Open(kLoopback, 7690, false), -SYNC_ERR_INTERRUPTED);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    // Joined only after Open has returned; stop lives on this stack frame and must outlive the
    // thread that writes it.
    raiser.join();
}

// tinyproxy's own refusals.
TEST(ProxyChannel, TinyproxyRefusals) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    TinyproxyProcess auth_proxy(TinyproxyProcess::Options{kUser, kPassword, {}});
    // No credentials but only port 443 allowed, so a CONNECT to the test server's port is refused
    // with 403.
    TinyproxyProcess port_limited(TinyproxyProcess::Options{"", "", {443}});
    ASSERT_TRUE(auth_proxy.Start());
    ASSERT_TRUE(port_limited.Start());
    // A free port that nothing listens on, so tinyproxy's own connect fails and its answer is 500.
    const int closed_port = FreeLoopbackPort();
    struct Case {
        const char* name;
        int proxy_port;
        const char* user;
        const char* password;
        int target_port;
        const char* status;
    } cases[] = {
        {"no credentials", auth_proxy.port(), "", "", server.port(), "407"},
        // tinyproxy's own answer to a wrong password.
        {"wrong password", auth_proxy.port(), kUser, "wrong", server.port(), "401"},
        {"port not allowed", port_limited.port(), "", "", server.port(), "403"},
        {"target closed", auth_proxy.port(), kUser, kPassword, closed_port, "500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ProxyInfo settings = ProxyAt(c.proxy_port);
        settings.user = c.user;
        settings.password = c.password;
        ProxyChannel channel(settings, kTestInterval);
        // Three seconds here, one more than the scripted cases allow.
        channel.SetTimeout(kShortTimeout + 2);
        EXPECT_EQ(channel.Open(kLoopback, c.target_port, false), -SYNC_ERR_IO);
        const std::string text = log.text();
        // The status is looked for only after the refusal line and with a space on each side, so
        // that for example "401" cannot match inside a port number earlier in the log.
        const size_t refused = text.find("refused the connection to 127.0.0.1:");
        ASSERT_NE(refused, std::string::npos) << text;
        EXPECT_NE(text.find(std::string(" ") + c.status + " ", refused), std::string::npos) << text;
    }
}

TEST(ProxyChannel, SystemProxyReplacesTheConfiguredAddress) {
    TestServerProcess server;
    ASSERT_TRUE(server.Start());
    TinyproxyProcess auth_proxy(TinyproxyProcess::Options{kUser, kPassword, {}});
    ASSERT_TRUE(auth_proxy.Start());
    // The credentials travel in the user part of the URL; the channel has to take address, port,
    // user and password from https_proxy instead of from settings.
    const std::string url = std::string("http://") + kUser + ":" + kPassword + "@127.0.0.1:" +
                            std::to_string(auth_proxy.port()) + "/";
    setenv("https_proxy", url.c_str(), 1);
    ProxyInfo settings;
    settings.use_proxy = true;
    settings.use_system_proxy = true;
    // Nothing listens there: only the environment's proxy can work.
    settings.address = kLoopback;
    settings.port = static_cast<uint16_t>(FreeLoopbackPort());
    ProxyChannel channel(settings, kTestInterval);
    const int opened = channel.Open(kLoopback, server.port(), false);
    // Unset straight after Open and before the assert, which could return early, so that the
    // variable never reaches later tests.
    unsetenv("https_proxy");
    ASSERT_EQ(opened, 0);
    uint8_t version = 0;
    std::string serial, id;
    // A protocol exchange through the tunnel shows that the proxy forwarded to the real server,
    // not only that it answered 200.
    EXPECT_EQ(ProtoTestConnection(channel, version, serial, id), 0);
    channel.Close();
}

TEST(ProxySSLChannel, HandshakeFailuresThroughTheProxy) {
    TinyproxyProcess proxy;
    ASSERT_TRUE(proxy.Start());
    TestServerProcess plain_server;
    TestServerProcess::Options expired;
    expired.extra_args = {"--tls-cert", TestCertificates().expired_cert, "--tls-key", TestCertificates().expired_key};
    TestServerProcess expired_server(expired);
    ASSERT_TRUE(plain_server.Start());
    ASSERT_TRUE(expired_server.Start());
    // Only the test authority is trusted, so the expired certificate is refused for its date and
    // not for an unknown issuer.
    TlsTrust trust;
    trust.ca_file = TestCertificates().ca;
    struct Case {
        const char* name;
        int port;
        int result;
    } cases[] = {
        {"a server without TLS", plain_server.port(), -SYNC_ERR_SYSTEM},
        {"an expired certificate", expired_server.port(), -SYNC_ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ProxySSLChannel channel(ProxyAt(proxy.port()), trust, kTestInterval);
        channel.SetTimeout(kShortTimeout + 2);
        EXPECT_EQ(channel.Open(kLoopback, c.port, false), c.result);
        EXPECT_TRUE(channel.IsClosed());
        // Required in both cases, so each failure has to come from the TLS step that follows the
        // proxy's CONNECT.
        EXPECT_NE(log.text().find("Open to SSL connect to"), std::string::npos) << log.text();
    }
}

}  // namespace
