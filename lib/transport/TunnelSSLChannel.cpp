/*
 * Opens a TLS channel through the relay, using one session for both stages. The session is set up
 * and handshaked with the relay, ZEVOTunnelClientHandshake asks for the target, and
 * WriteSSLRequest then sends its request packet. ConnectSession runs a second time before the
 * buffers are reset. Every failure closes the channel, so the next Open starts with a fresh
 * session.
 */
#include "TunnelSSLChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "RelaySession.h"

#include <openssl/err.h>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

TunnelSSLChannel::TunnelSSLChannel(const TunnelInfo& tunnel_info, const TlsTrust& tls_trust, timeval select_interval)
    : SSLChannel(kDefaultCapacity, kDefaultCertPath, kDefaultKeyPath, tls_trust, select_interval),
      tunnel(tunnel_info) {
    // This session's peer is the relay.
    peer_name = tunnel.cert_name;
}

int TunnelSSLChannel::Open(const char* ip, int port, bool flag) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    // A used session must never carry a new connection.
    if (fd != -1) Close();
    if (InitClientSession(tunnel.address.c_str()) != 0) {
        LOG_ERROR("Init SSL failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    const int connected = Channel::Open(tunnel.address.c_str(), tunnel.port, flag);
    if (connected != 0) {
        LOG_ERROR("Connect failed\n");
        Close();
        return connected;
    }
    if (SSL_set_fd(ssl.get(), fd) != 1) {
        const unsigned long error = ERR_peek_error();
        LOG_ERROR("SSL_set_fd: %lu, %s\n", error, ERR_reason_error_string(error));
        log_ssl();
        Close();
        return -SYNC_ERR_SYSTEM;
    }
    int result = ConnectSession();
    if (result != 0) {
        LOG_ERROR("Open to SSL connect to tunnel failed\n");
        SSLPeerRefused(ssl.get());
        Close();
        // An interruption passes through unchanged; other handshake failures become I/O errors.
        return result == -SYNC_ERR_INTERRUPTED ? result : -SYNC_ERR_IO;
    }
    const int status = ZEVOTunnelClientHandshake(ssl.get(), ip, port, tunnel, select_interval, timeout, stop_flag);
    if (status != 0) {
        LOG_ERROR("ZEVOTunnelClientHandshake: failed, code: %d\n", status);
        Close();
        // A request that could not be built keeps its invalid-argument code; any relay status
        // other than 0 becomes an I/O error.
        return status == -SYNC_ERR_INVALID_ARG ? status : -SYNC_ERR_IO;
    }
    // The relay takes these bytes off the stream between two TLS records.
    if (WriteSSLRequest() != 0) {
        Close();
        return -SYNC_ERR_IO;
    }
    // ConnectSession runs again on the same session once the request packet is out. Any failure
    // here is reported as an I/O error, with no check of the peer's certificate.
    result = ConnectSession();
    if (result != 0) {
        LOG_ERROR("Open to SSL connect to tunnel failed\n");
        Close();
        return -SYNC_ERR_IO;
    }
    ClearRead();
    ClearWrite();
    return 0;
}
