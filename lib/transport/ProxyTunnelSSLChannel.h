// The TLS relay tunnel reached through the HTTP proxy: the proxy connects
// to the relay, one TLS session with the relay carries the upgrade
// exchange, the TLS request packet goes raw on the socket, and the sync
// protocol continues inside that session.
#pragma once

#include "ConnectionInfo.h"
#include "ProxySSLChannel.h"

class ProxyTunnelSSLChannel : public ProxySSLChannel {
public:
    ProxyTunnelSSLChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel, const TlsTrust& trust = TlsTrust(),
                          timeval select_interval = kDefaultSelectInterval);

    using ProxySSLChannel::Open;
    int Open(const char* ip, int port, bool flag) override;

protected:
    const TunnelInfo tunnel;

private:
    int OpenThroughRelay(const char* ip, int port);
};
