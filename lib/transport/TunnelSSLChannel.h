// A TLS channel through the relay tunnel: one TLS session with the relay
// carries the upgrade exchange, then the TLS request packet goes raw on the
// socket, and the sync protocol continues inside that same session.
#pragma once

#include "ConnectionInfo.h"
#include "SSLChannel.h"

class TunnelSSLChannel : public SSLChannel {
public:
    TunnelSSLChannel(const TunnelInfo& tunnel, const TlsTrust& trust = TlsTrust(),
                     timeval select_interval = kDefaultSelectInterval);

    using SSLChannel::Open;
    int Open(const char* ip, int port, bool flag) override;

protected:
    const TunnelInfo tunnel;
};
