// Which channel class carries a connection: direct, through the HTTP
// proxy, through the relay tunnel, or through the tunnel via the proxy,
// each plain or with TLS.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"

#include <memory>

// The pool's channel for a connection mode and TLS flag. Never null.
std::unique_ptr<Channel> CreateChannelForMode(ConnectionMode mode, const ProxyInfo& proxy,
                                              const TunnelInfo& tunnel, bool use_tls,
                                              const TlsTrust& trust = TlsTrust());

// The connection test's choice from the settings (a proxy that is on
// without an address counts as off). The caller owns the channel.
std::unique_ptr<Channel> CreateChannelByConnectionType(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                                       bool use_tls, const TlsTrust& trust = TlsTrust());
