// The proxy named by the environment (https_proxy, then HTTPS_PROXY), in
// the usual URL form: [http://][user[:password]@]host[:port][/].
#pragma once

#include <optional>
#include <string>

struct ProxyUrl {
    static constexpr int kDefaultPort = 1080;

    std::string host;
    int port = kDefaultPort;
    // Percent-decoded; empty when the URL names none.
    std::string user;
    std::string password;
};

// nullopt when |text| is not such a URL (another scheme, no host, a bad
// port or escape).
std::optional<ProxyUrl> ParseProxyUrl(const std::string& text);
// The environment's proxy text; empty when neither variable is set.
std::string SystemProxyText();
