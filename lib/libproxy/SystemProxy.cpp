#include "SystemProxy.h"

#include <cstdlib>

namespace {

constexpr const char* kHttpScheme = "http://";
constexpr int kMaxPort = 65535;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two more characters: in "a%4" the '%' at 1 has only one after it, so the
        // whole text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool ParsePort(const std::string& text, int& port) {
    // Five digits at most keep the sum far from int overflow; the range check then leaves 1 to
    // 65535.
    if (text.empty() || text.size() > 5) return false;
    port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port > 0 && port <= kMaxPort;
}

}  // namespace

std::optional<ProxyUrl> ParseProxyUrl(const std::string& text) {
    std::string rest = text;
    const size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        // A proxy reached over TLS, or SOCKS, is another protocol.
        if (rest.compare(0, scheme_end + 3, kHttpScheme) != 0) return std::nullopt;
        rest = rest.substr(scheme_end + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    ProxyUrl url;
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = userinfo.find(':');
        const auto user = PercentDecode(userinfo.substr(0, colon));
        const auto password =
            PercentDecode(colon == std::string::npos ? std::string() : userinfo.substr(colon + 1));
        if (!user || !password) return std::nullopt;
        url.user = *user;
        url.password = *password;
    }
    const size_t colon = rest.rfind(':');
    // Without a ':' the port keeps ProxyUrl's default of 1080.
    if (colon != std::string::npos) {
        if (!ParsePort(rest.substr(colon + 1), url.port)) return std::nullopt;
        rest = rest.substr(0, colon);
    }
    if (rest.empty()) return std::nullopt;
    url.host = rest;
    return url;
}

std::string SystemProxyText() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        const char* value = getenv(name);
        if (value && *value) return value;
    }
    return std::string();
}
