/*
 * Opens the plain relay tunnel in a fixed order: prepare the relay's TLS session, reach the relay
 * through the HTTP proxy, run the TLS handshake with the relay, then the tunnel handshake that
 * names the real target. Each failed step closes the channel and maps its error, keeping an
 * interruption distinct from other failures. Close flushes pending writes before the relay session
 * is shut and the socket closed.
 */
#include "ProxyTunnelChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"

#include <openssl/err.h>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

ProxyTunnelChannel::ProxyTunnelChannel(const ProxyInfo& proxy_info, const TunnelInfo& tunnel_info,
                                       const TlsTrust& tls_trust, timeval select_interval)
    : ProxyChannel(proxy_info, select_interval), tunnel(tunnel_info), trust(tls_trust) {}

// Runs while the relay member still exists, before members and base parts are destroyed, so
// pending bytes are flushed and the relay session shut first.
ProxyTunnelChannel::~ProxyTunnelChannel() { ProxyTunnelChannel::Close(); }

int ProxyTunnelChannel::Open(const char* ip, int port, bool flag) {
    const int result = OpenThroughRelay(ip, port, flag);
    // A success is no error: only failures are logged as such.
    if (result != 0) {
        LOG_ERROR("ProxyTunnelChannel[%d]: ret = %d\n", __LINE__, result);
    } else {
        LOG_DEBUG("ProxyTunnelChannel[%d]: ret = %d\n", __LINE__, result);
    }
    return result;
}

int ProxyTunnelChannel::OpenThroughRelay(const char* ip, int port, bool flag) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    // A used relay session must never carry a new connection.
    if (fd != -1) Close();
    if (relay.Init(trust, tunnel) != 0) {
        LOG_ERROR("Open: init ssl failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    const int connected = ProxyChannel::Open(tunnel.address.c_str(), tunnel.port, flag);
    if (connected != 0) {
        LOG_ERROR("Open proxy failed\n");
        Close();
        return connected == -SYNC_ERR_INTERRUPTED ? connected : -SYNC_ERR_SYSTEM;
    }
    if (SSL_set_fd(relay.ssl.get(), fd) != 1) {
        const unsigned long error = ERR_peek_error();
        LOG_ERROR("SSL_set_fd: %lu, %s\n", error, ERR_reason_error_string(error));
        LOG_ERROR("ProxyTunnelChannel [%d]\n", __LINE__);
        log_ssl();
        Close();
        return -SYNC_ERR_SYSTEM;
    }
    const int handshake = SSLConnectWithTimeout(relay.ssl.get(), select_interval, timeout, stop_flag);
    if (handshake != 0) {
        LOG_ERROR("Open to SSL connect to tunnel failed\n");
        // Read before Close, which frees the session this check inspects.
        const bool refused = SSLPeerRefused(relay.ssl.get());
        Close();
        if (handshake == -SYNC_ERR_INTERRUPTED) return handshake;
        return refused ? -SYNC_ERR_IO : -SYNC_ERR_SYSTEM;
    }
    // ip and port here are the final target; the relay itself was reached at tunnel.address and
    // tunnel.port.
    const int status = ZEVOTunnelClientHandshake(relay.ssl.get(), ip, port, tunnel, select_interval, timeout, stop_flag);
    if (status != 0) {
        LOG_ERROR("ZEVOTunnelClientHandshake: failed, code: %d\n", status);
        Close();
        return status == -SYNC_ERR_INVALID_ARG ? status : -SYNC_ERR_SYSTEM;
    }
    // Drops anything left in the rings so the sync protocol starts from empty buffers on the fresh
    // connection.
    ClearRead();
    ClearWrite();
    return 0;
}

int ProxyTunnelChannel::Close() {
    // Nothing to release when neither socket nor relay session exists, so a Close after a failed
    // Open followed by the destructor's Close does nothing the second time.
    if (fd == -1 && !relay.ssl) return 0;
    if (fd != -1 && w_size > 0) FlushWrite(0);
    relay.Shutdown(select_interval);
    return ProxyChannel::Close();
}
