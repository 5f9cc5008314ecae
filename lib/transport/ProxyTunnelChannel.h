// The plain relay tunnel reached through the HTTP proxy: the proxy connects
// to the relay, a TLS session with the relay carries the upgrade exchange,
// and the sync protocol goes raw over the socket.
#pragma once

#include "ConnectionInfo.h"
#include "ProxyChannel.h"
#include "RelaySession.h"

class ProxyTunnelChannel : public ProxyChannel {
public:
    ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel, const TlsTrust& trust = TlsTrust(),
                       timeval select_interval = kDefaultSelectInterval);
    ~ProxyTunnelChannel() override;

    using ProxyChannel::Open;
    int Open(const char* ip, int port, bool flag) override;
    int Close() override;

protected:
    const TunnelInfo tunnel;
    const TlsTrust trust;
    RelaySession relay;

private:
    int OpenThroughRelay(const char* ip, int port, bool flag);
};
