/*
 * Chooses and builds the channel class for one connection. ConnectionModeFor turns the proxy and
 * tunnel settings into a mode. CreateChannelForMode maps that mode and the TLS flag to one of
 * eight classes. CreateChannelByConnectionType chains the two and logs a debug line naming the
 * choice.
 */
#include "ChannelFactory.h"

#include "Logger.h"
#include "ProxyChannel.h"
#include "ProxySSLChannel.h"
#include "ProxyTunnelChannel.h"
#include "ProxyTunnelSSLChannel.h"
#include "SSLChannel.h"
#include "TunnelChannel.h"
#include "TunnelSSLChannel.h"

#define LOG_COMPONENT "proto_client_debug"
#define LOG_UNIT "proto-client"

namespace {

// What CreateChannelByConnectionType logs for each kind, [mode][tls].
const char* const kUsingText[4][2] = {
    {"CreateChannelByConnectionType: Using Channel\n", "CreateChannelByConnectionType: Using SSLChannel\n"},
    {"CreateChannelByConnectionType: Using ProxyChannel\n", "CreateChannelByConnectionType: Using ProxySSLChannel\n"},
    {"CreateChannelByConnectionType: Using TunnelChannel\n",
     "CreateChannelByConnectionType: Using TunnelSSLChannel\n"},
    {"CreateChannelByConnectionType: Using ProxyTunnelChannel\n",
     "SFAPITestConnection: Using ProxyTunnelSSLChannel\n"},
};

}  // namespace

ConnectionMode ConnectionModeFor(const ProxyInfo& proxy, const TunnelInfo& tunnel) {
    // InUse decides whether the proxy counts, and the tunnel flag then picks between the two modes
    // on that side.
    if (proxy.InUse()) return tunnel.use_tunnel ? CONNECTION_PROXY_TUNNEL : CONNECTION_PROXY;
    return tunnel.use_tunnel ? CONNECTION_TUNNEL : CONNECTION_NORMAL;
}

std::unique_ptr<Channel> CreateChannelForMode(ConnectionMode mode, const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                              bool use_tls, const TlsTrust& trust) {
    switch (mode) {
        case CONNECTION_PROXY:
            if (use_tls) return std::make_unique<ProxySSLChannel>(proxy, trust);
            return std::make_unique<ProxyChannel>(proxy);
        case CONNECTION_TUNNEL:
            if (use_tls) return std::make_unique<TunnelSSLChannel>(tunnel, trust);
            // The plain tunnel channel takes the trust settings too.
            return std::make_unique<TunnelChannel>(tunnel, trust);
        case CONNECTION_PROXY_TUNNEL:
            if (use_tls) return std::make_unique<ProxyTunnelSSLChannel>(proxy, tunnel, trust);
            return std::make_unique<ProxyTunnelChannel>(proxy, tunnel, trust);
        case CONNECTION_NORMAL:
            break;
    }
    // CONNECTION_NORMAL, and any value outside the cases, ends here. With TLS it gets an
    // SSLChannel with the default capacity, certificate and key paths, and otherwise a bare
    // Channel.
    if (use_tls) {
        return std::make_unique<SSLChannel>(Channel::kDefaultCapacity, SSLChannel::kDefaultCertPath,
                                            SSLChannel::kDefaultKeyPath, trust);
    }
    return std::make_unique<Channel>(Channel::kDefaultCapacity);
}

std::unique_ptr<Channel> CreateChannelByConnectionType(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                                       bool use_tls, const TlsTrust& trust) {
    const ConnectionMode mode = ConnectionModeFor(proxy, tunnel);
    LOG_DEBUG("%s", kUsingText[mode][use_tls ? 1 : 0]);
    return CreateChannelForMode(mode, proxy, tunnel, use_tls, trust);
}
