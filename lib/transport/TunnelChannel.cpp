/*
 * Opens a plain channel through the relay. RelaySession prepares TLS, and Channel::Open connects
 * the socket to the relay's address. The TLS handshake runs, then ZEVOTunnelClientHandshake asks
 * the relay for the target, and finally the buffers are reset for raw traffic. Every failure path
 * calls Close, which flushes pending writes and shuts the relay session down before the base
 * socket closes.
 */
#include "TunnelChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"

#include <openssl/err.h>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

TunnelChannel::TunnelChannel(const TunnelInfo& tunnel_info, const TlsTrust& tls_trust, timeval select_interval)
    : Channel(kDefaultCapacity, select_interval), tunnel(tunnel_info), trust(tls_trust) {}

TunnelChannel::~TunnelChannel() { TunnelChannel::Close(); }

// ip and port name the target the relay should reach; the socket itself goes to tunnel.address and
// tunnel.port.
int TunnelChannel::Open(const char* ip, int port, bool flag) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    // A used relay session must never carry a new connection.
    if (fd != -1) Close();
    if (relay.Init(trust, tunnel) != 0) {
        LOG_ERROR("Init SSL failed");
        return -SYNC_ERR_SYSTEM;
    }
    const int connected = Channel::Open(tunnel.address.c_str(), tunnel.port, flag);
    if (connected != 0) {
        LOG_ERROR("Connect failed");
        Close();
        return connected;
    }
    if (SSL_set_fd(relay.ssl.get(), fd) != 1) {
        const unsigned long error = ERR_peek_error();
        LOG_ERROR("SSL_set_fd: %lu, %s\n", error, ERR_reason_error_string(error));
        log_ssl();
        Close();
        return -SYNC_ERR_INTERRUPTED;
    }
    const int handshake = SSLConnectWithTimeout(relay.ssl.get(), select_interval, timeout, stop_flag);
    if (handshake != 0) {
        LOG_ERROR("Open to SSL connect to tunnel failed\n");
        SSLPeerRefused(relay.ssl.get());
        Close();
        // An interruption passes through unchanged; every other handshake failure is reported as
        // an I/O error.
        return handshake == -SYNC_ERR_INTERRUPTED ? handshake : -SYNC_ERR_IO;
    }
    const int status = ZEVOTunnelClientHandshake(relay.ssl.get(), ip, port, tunnel, select_interval, timeout, stop_flag);
    if (status != 0) {
        LOG_ERROR("ZEVOTunnelClientHandshake: failed, code: %d\n", status);
        Close();
        // An invalid-argument status, meaning the request could not be built, is passed on. Relay
        // statuses, including -1 for no status, become I/O errors.
        return status == -SYNC_ERR_INVALID_ARG ? status : -SYNC_ERR_IO;
    }
    ClearRead();
    ClearWrite();
    return 0;
}

int TunnelChannel::Close() {
    // When already closed there is nothing to flush or shut down, so repeated calls, including the
    // destructor's, return 0.
    if (fd == -1 && !relay.ssl) return 0;
    // Pending protocol bytes go before the relay session's close notice.
    if (fd != -1 && w_size > 0) FlushWrite(0);
    relay.Shutdown(select_interval);
    return Channel::Close();
}
