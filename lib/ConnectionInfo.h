// How the daemon reaches the sync server: directly, through an HTTP proxy,
// through the relay tunnel, or through the tunnel via the proxy. Passed and
// copied by value; the channels keep their own copies.
#pragma once

#include <cstdint>
#include <string>

enum ConnectionMode : int32_t {
    CONNECTION_NORMAL = 0,
    CONNECTION_PROXY = 1,
    CONNECTION_TUNNEL = 2,
    CONNECTION_PROXY_TUNNEL = 3,
};

struct ProxyInfo {
    bool use_proxy = false;
    bool use_system_proxy = false;
    std::string address;
    uint16_t port = 0;
    std::string user;
    // Plain text: never logged.
    std::string password;
    std::string domain;
    std::string host;

    // A proxy that is on but has no address counts as off.
    bool InUse() const { return use_proxy && !address.empty(); }
};

struct TunnelInfo {
    bool use_tunnel = false;
    std::string address;
    uint16_t port = 0;
};

// The mode the proxy and tunnel settings select.
ConnectionMode ConnectionModeFor(const ProxyInfo& proxy, const TunnelInfo& tunnel);
const char* ConnectionModeName(ConnectionMode mode);
