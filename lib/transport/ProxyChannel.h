// A plain Channel whose socket is connected through an HTTP proxy.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"

class ProxyChannel : public Channel {
public:
    explicit ProxyChannel(const ProxyInfo& proxy, timeval select_interval = kDefaultSelectInterval);

    using Channel::Open;
    // Asks the proxy for a connection to |ip|:|port|; the flag is stored.
    int Open(const char* ip, int port, bool flag) override;

protected:
    const ProxyInfo proxy;
};
