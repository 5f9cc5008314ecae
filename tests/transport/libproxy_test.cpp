// The proxy library's pieces: the CONNECT request, the answer head, and
// the proxy address taken from the environment.
#include "HttpConnect.h"
#include "SystemProxy.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpConnect, RequestWithAndWithoutCredentials) {
    EXPECT_EQ(BuildConnectRequest({"10.0.0.1", 7690, "", "", ""}),
              std::string("CONNECT 10.0.0.1:7690 HTTP/1.1\r\nHost: 10.0.0.1:7690\r\n\r\n"));
    // base64 of "CORP\\alice:pw"
    EXPECT_EQ(BuildConnectRequest({"10.0.0.1", 7690, "alice", "pw", "CORP"}),
              std::string("CONNECT 10.0.0.1:7690 HTTP/1.1\r\nHost: 10.0.0.1:7690\r\n"
                          "Proxy-Authorization: Basic Q09SUFxhbGljZTpwdw==\r\n\r\n"));
}

TEST(HttpConnect, RefusesFieldsThatWouldChangeTheRequest) {
    EXPECT_FALSE(BuildConnectRequest({"10.0.0.1\r\nX: y", 7690, "", "", ""}));
    EXPECT_FALSE(BuildConnectRequest({"10.0.0.1 HTTP/1.0", 7690, "", "", ""}));
    EXPECT_FALSE(BuildConnectRequest({"10.0.0.1", 7690, "a\nb", "pw", ""}));
    EXPECT_FALSE(BuildConnectRequest({"10.0.0.1", 7690, "alice", "p\rw", ""}));
    // Basic authentication cannot carry a colon in the user name.
    EXPECT_FALSE(BuildConnectRequest({"10.0.0.1", 7690, "al:ice", "pw", ""}));
    EXPECT_FALSE(BuildConnectRequest({"", 7690, "", "", ""}));
}

TEST(HttpConnect, AnswerHeadEndsAtTheFirstEmptyLine) {
    EXPECT_EQ(AnswerHeadLength("HTTP/1.1 200 OK\r\n\r\nTARGET BYTES"), 19u);
    EXPECT_EQ(AnswerHeadLength("HTTP/1.1 200 OK\n\nX"), 17u);
    EXPECT_EQ(AnswerHeadLength("HTTP/1.1 200 OK\r\nVia: x\r\n"), 0u);
    EXPECT_EQ(AnswerHeadLength(""), 0u);
}

TEST(HttpConnect, StatusLine) {
    struct Case {
        const char* head;
        std::optional<int> status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 407},
        {"HTTP/1.1 502\r\n\r\n", 502},
        {"HTTP/2 200 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1 20 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
        {"SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseAnswerStatus(c.head), c.status) << c.head;
}

TEST(HttpConnect, AnswerLimits) {
    EXPECT_FALSE(AnswerTooLong(std::string(kMaxAnswerBytes, 'x')));
    EXPECT_TRUE(AnswerTooLong(std::string(kMaxAnswerBytes + 1, 'x')));
    EXPECT_FALSE(AnswerTooLong(std::string(kMaxAnswerLines, '\n')));
    EXPECT_TRUE(AnswerTooLong(std::string(kMaxAnswerLines + 1, '\n')));
}

TEST(SystemProxy, ProxyUrls) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://proxy.corp:3128/", true, "proxy.corp", 3128, "", ""},
        {"proxy.corp:8080", true, "proxy.corp", 8080, "", ""},
        {"http://10.1.2.3", true, "10.1.2.3", ProxyUrl::kDefaultPort, "", ""},
        {"http://al%40ice:p%3Aw@10.1.2.3:3128", true, "10.1.2.3", 3128, "al@ice", "p:w"},
        {"https://proxy.corp:3128", false, "", 0, "", ""},
        {"socks5://proxy.corp:1080", false, "", 0, "", ""},
        {"http://proxy.corp:99999", false, "", 0, "", ""},
        {"http://proxy.corp:", false, "", 0, "", ""},
        {"http://:3128", false, "", 0, "", ""},
        {"http://bad%zzescape@proxy:1", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = ParseProxyUrl(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->password, c.password);
    }
}

}  // namespace
