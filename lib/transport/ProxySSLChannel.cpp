/*
 * Opens a TLS session to a target through an HTTP proxy. Open closes any used connection, prepares
 * a client session for the target, gets the tunnel socket, writes WriteSSLRequest when the flag is
 * false, attaches the socket to the session and runs the handshake; each failure calls Close and
 * returns its own error code.
 */
#include "ProxySSLChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProxySocket.h"

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

ProxySSLChannel::ProxySSLChannel(const ProxyInfo& proxy_info, const TlsTrust& tls_trust, timeval select_interval)
    : SSLChannel(kDefaultCapacity, kDefaultCertPath, kDefaultKeyPath, tls_trust, select_interval),
      proxy(proxy_info) {}

int ProxySSLChannel::Open(const char* ip, int port, bool flag) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    // A used session must never carry a new connection.
    if (fd != -1) Close();
    // The session is prepared before the proxy is contacted, so a failure here opens no tunnel.
    if (InitClientSession(ip) != 0) {
        LOG_ERROR("Init SSL failed");
        return -SYNC_ERR_SYSTEM;
    }
    DropSocket();
    open_flag = flag;
    const int socket = OpenProxySocket(proxy, ip, port, select_interval, timeout, stop_flag);
    if (socket < 0) {
        LOG_ERROR("ZEVOProxyTunnelOpen failed. return %d\n", socket);
        Close();
        return ProxyFailureCode(socket);
    }
    fd = socket;
    if (SetNonBlock(fd) != 0 || SetLinger(fd, kLingerSeconds) != 0) {
        Close();
        return -SYNC_ERR_SYSTEM;
    }
    ClearRead();
    ClearWrite();
    if (!flag && WriteSSLRequest() != 0) {
        Close();
        return -SYNC_ERR_IO;
    }
    const int attached = SSL_set_fd(ssl.get(), fd);
    if (attached != 1) {
        LOG_ERROR("failed to open port to %d:%d\n", port, attached);
        log_ssl();
        Close();
        return -SYNC_ERR_SYSTEM;
    }
    const int handshake = ConnectSession();
    if (handshake != 0) {
        LOG_ERROR("Open to SSL connect to %d failed\n", port);
        // Queried before Close; an interrupted handshake keeps its own code, a peer refusal
        // becomes an I/O error and any other failure a system error.
        const bool refused = SSLPeerRefused(ssl.get());
        Close();
        if (handshake == -SYNC_ERR_INTERRUPTED) return handshake;
        return refused ? -SYNC_ERR_IO : -SYNC_ERR_SYSTEM;
    }
    ClearRead();
    ClearWrite();
    return 0;
}
