// Which channel class carries a connection. Direct plain TCP is built
// here; the TLS, proxy and relay kinds plug in as they are added.
#pragma once

#include "Channel.h"
#include "ConnectionInfo.h"

#include <memory>

// The pool's channel for a connection mode and TLS flag. Never null: a
// kind this build cannot make yields a channel whose every Open fails
// with -3, so a connection is never silently made another way.
std::unique_ptr<Channel> CreateChannelForMode(ConnectionMode mode, const ProxyInfo& proxy,
                                              const TunnelInfo& tunnel, bool use_tls);

// The connection test's choice from the settings; null when this build
// cannot make that kind. The caller owns the channel.
std::unique_ptr<Channel> CreateChannelByConnectionType(const ProxyInfo& proxy, const TunnelInfo& tunnel,
                                                       bool use_tls);
