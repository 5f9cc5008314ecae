// The TLS session of the plain relay-tunnel channels: it carries only the
// upgrade exchange; the sync protocol then travels raw on the socket.
#pragma once

#include "ConnectionInfo.h"
#include "SslSession.h"
#include "TunnelHandshake.h"

#include <string>

struct RelaySession {
    SslPtr ssl;
    SslCtxPtr ctx;

    // The name or address the relay's certificate must carry.
    static std::string Identity(const TunnelInfo& tunnel) {
        return tunnel.cert_name.empty() ? tunnel.address : tunnel.cert_name;
    }
    int Init(const TlsTrust& trust, const TunnelInfo& tunnel) {
        return InitSSL(ssl, ctx, SslRole::kClient, trust, Identity(tunnel));
    }
    // Sends the close notice and frees the session. The relay forwards raw
    // bytes by then and cannot answer it, so no answer is awaited.
    void Shutdown(const timeval& interval) { DeinitSSL(ssl, ctx, interval, false); }
};
