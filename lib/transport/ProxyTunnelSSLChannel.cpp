/*
 * Opens the TLS relay tunnel: the session is prepared with the relay's identity, the inherited
 * proxy TLS open connects to the relay without the request packet, the tunnel handshake names the
 * real target, and only then is the request packet sent and the session connected. The caller's
 * flag is kept in open_flag because the inner open is handed its own flag.
 */
#include "ProxyTunnelSSLChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "TunnelHandshake.h"

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

namespace {

// ProxySSLChannel's flag: the relay expects no request packet before its
// own handshake.
constexpr bool kSkipSSLRequest = true;

}  // namespace

ProxyTunnelSSLChannel::ProxyTunnelSSLChannel(const ProxyInfo& proxy_info, const TunnelInfo& tunnel_info,
                                             const TlsTrust& tls_trust, timeval select_interval)
    : ProxySSLChannel(proxy_info, tls_trust, select_interval), tunnel(tunnel_info) {
    // This session's peer is the relay.
    peer_name = tunnel.cert_name;
}

int ProxyTunnelSSLChannel::Open(const char* ip, int port, bool flag) {
    open_flag = flag;
    const int result = OpenThroughRelay(ip, port);
    // A success is no error: only failures are logged as such.
    if (result != 0) {
        LOG_ERROR("ProxyTunnelSSLChannel: ret = %d\n", result);
    } else {
        LOG_DEBUG("ProxyTunnelSSLChannel: ret = %d\n", result);
    }
    return result;
}

int ProxyTunnelSSLChannel::OpenThroughRelay(const char* ip, int port) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    // A used session must never carry a new connection.
    if (fd != -1) Close();
    if (InitClientSession(tunnel.address.c_str()) != 0) {
        LOG_ERROR("Open: init ssl failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    const int connected = ProxySSLChannel::Open(tunnel.address.c_str(), tunnel.port, kSkipSSLRequest);
    if (connected != 0) {
        LOG_ERROR("Open proxy->tunnel failed");
        return connected == -SYNC_ERR_INTERRUPTED ? connected : -SYNC_ERR_IO;
    }
    const int status = ZEVOTunnelClientHandshake(ssl.get(), ip, port, tunnel, select_interval, timeout, stop_flag);
    if (status != 0) {
        LOG_ERROR("ZEVOTunnelClientHandshake: failed, code: %d\n", status);
        Close();
        // An invalid-argument result from the tunnel handshake is passed on; every other failure
        // there reads as an I/O failure.
        return status == -SYNC_ERR_INVALID_ARG ? status : -SYNC_ERR_IO;
    }
    // WriteSSLRequest goes through Channel::WriteFd, so the packet travels on the raw socket and
    // not inside TLS records, and only after the relay has accepted the upgrade.
    if (WriteSSLRequest() != 0) {
        Close();
        return -SYNC_ERR_IO;
    }
    if (ConnectSession() != 0) {
        LOG_ERROR("Open to SSL connect to tunnel failed\n");
        Close();
        // A failed final handshake is reported as a system failure, unlike the earlier steps,
        // which map to -SYNC_ERR_IO.
        return -SYNC_ERR_SYSTEM;
    }
    ClearRead();
    ClearWrite();
    return 0;
}
