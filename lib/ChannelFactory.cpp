#include "ChannelFactory.h"

#include "ErrorCodes.h"
#include "Logger.h"

#define LOG_COMPONENT "proto_client_debug"
#define LOG_UNIT "proto-client"

namespace {

// Stands in for a channel kind this build does not have.
class UnavailableChannel : public Channel {
public:
    UnavailableChannel(ConnectionMode mode, bool use_tls) : mode_(mode), use_tls_(use_tls) {}
    using Channel::Open;
    int Open(const char*, int, bool) override {
        LOG_ERROR("Open: %s connections%s are not available in this build\n", ConnectionModeName(mode_),
                  use_tls_ ? " with TLS" : "");
        return -SYNC_ERR_SYSTEM;
    }

private:
    ConnectionMode mode_;
    bool use_tls_;
};

// Null for the kinds still to be built.
std::unique_ptr<Channel> MakeChannel(ConnectionMode mode, bool use_tls) {
    if (mode == CONNECTION_NORMAL && !use_tls) return std::make_unique<Channel>(Channel::kDefaultCapacity);
    return nullptr;
}

}  // namespace

ConnectionMode ConnectionModeFor(const ProxyInfo& proxy, const TunnelInfo& tunnel) {
    if (proxy.InUse()) return tunnel.use_tunnel ? CONNECTION_PROXY_TUNNEL : CONNECTION_PROXY;
    return tunnel.use_tunnel ? CONNECTION_TUNNEL : CONNECTION_NORMAL;
}

const char* ConnectionModeName(ConnectionMode mode) {
    switch (mode) {
        case CONNECTION_NORMAL: return "direct";
        case CONNECTION_PROXY: return "proxy";
        case CONNECTION_TUNNEL: return "tunnel";
        case CONNECTION_PROXY_TUNNEL: return "proxy tunnel";
    }
    return "unknown";
}

std::unique_ptr<Channel> CreateChannelForMode(ConnectionMode mode, const ProxyInfo&, const TunnelInfo&,
                                              bool use_tls) {
    std::unique_ptr<Channel> channel = MakeChannel(mode, use_tls);
    if (channel) return channel;
    return std::make_unique<UnavailableChannel>(mode, use_tls);
}

std::unique_ptr<Channel> CreateChannelByConnectionType(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                                       bool use_tls) {
    const ConnectionMode mode = ConnectionModeFor(proxy, tunnel);
    std::unique_ptr<Channel> channel = MakeChannel(mode, use_tls);
    if (!channel) {
        LOG_ERROR("CreateChannelByConnectionType: %s connections%s are not available in this build\n",
                  ConnectionModeName(mode), use_tls ? " with TLS" : "");
        return nullptr;
    }
    // Only the direct plain kind exists so far.
    LOG_DEBUG("CreateChannelByConnectionType: Using Channel\n");
    return channel;
}
