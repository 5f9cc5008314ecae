// How the daemon reaches the sync server: directly, through an HTTP proxy,
// through the relay tunnel, or through the tunnel via the proxy, and how a
// TLS client checks its peer. Passed and copied by value; the channels keep
// their own copies.
#pragma once

#include <array>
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
    // The proxy comes from https_proxy / HTTPS_PROXY instead of |address|.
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

// The values the relay token is made with; shared with the relay service,
// so both sides must be given the same ones.
struct RelayKey {
    static constexpr uint32_t kDefaultMultiplier = 0x41c64e6d;
    static constexpr uint32_t kDefaultAddend = 0x3039;
    static constexpr std::array<uint8_t, 8> kDefaultIv = {0x5a, 0x71, 0x0e, 0x93, 0xc4, 0x2b, 0xd8, 0x66};

    uint32_t multiplier = kDefaultMultiplier;
    uint32_t addend = kDefaultAddend;
    std::array<uint8_t, 8> iv = kDefaultIv;
};

struct TunnelInfo {
    static constexpr const char* kDefaultHost = "relay.quillbox.net";

    bool use_tunnel = false;
    std::string address;
    uint16_t port = 0;
    // The "Host" header of the upgrade request.
    std::string host = kDefaultHost;
    // The name the relay's certificate must carry; empty: its address.
    std::string cert_name;
    RelayKey key;
};

// How a TLS client checks its peer's certificate.
struct TlsTrust {
    // Off only by an explicit setting, which the daemon warns about.
    bool verify_peer = true;
    // PEM file of trusted certificates; empty: the system's store.
    std::string ca_file;
    // The name the sync server's certificate must carry; empty: the address
    // the channel connects to.
    std::string server_name;
};

// The mode the proxy and tunnel settings select.
ConnectionMode ConnectionModeFor(const ProxyInfo& proxy, const TunnelInfo& tunnel);
