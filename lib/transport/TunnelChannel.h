// A plain channel through the relay tunnel: a TLS session to the relay
// carries the upgrade exchange, then the sync protocol goes raw over the
// same socket. The relay session is closed with the channel.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"
#include "RelaySession.h"

class TunnelChannel : public Channel {
public:
    TunnelChannel(const TunnelInfo& tunnel, const TlsTrust& trust = TlsTrust(),
                  timeval select_interval = kDefaultSelectInterval);
    ~TunnelChannel() override;

    using Channel::Open;
    // Connects to the relay and asks it for |ip|:|port|.
    int Open(const char* ip, int port, bool flag) override;
    int Close() override;

protected:
    const TunnelInfo tunnel;
    const TlsTrust trust;
    RelaySession relay;
};
