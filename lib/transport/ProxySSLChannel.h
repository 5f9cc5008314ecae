// A TLS channel to the sync server whose socket goes through an HTTP
// proxy. The proxy-plus-relay TLS channel opens it with the flag set,
// which leaves out the TLS request packet (the relay does not expect it
// before its own handshake).
#pragma once

#include "ConnectionInfo.h"
#include "SSLChannel.h"

class ProxySSLChannel : public SSLChannel {
public:
    ProxySSLChannel(const ProxyInfo& proxy, const TlsTrust& trust = TlsTrust(),
                    timeval select_interval = kDefaultSelectInterval);

    using SSLChannel::Open;
    int Open(const char* ip, int port, bool flag) override;

protected:
    const ProxyInfo proxy;
};
