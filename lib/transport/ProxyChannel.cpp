/*
 * Connects a Channel's socket through an HTTP proxy: Open drops any current socket and clears both
 * buffers, gets a tunnel socket from OpenProxySocket with the channel's interval, timeout and stop
 * flag, then makes it non-blocking and sets its linger time.
 */
#include "ProxyChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProxySocket.h"

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

ProxyChannel::ProxyChannel(const ProxyInfo& proxy_info, timeval select_interval)
    : Channel(kDefaultCapacity, select_interval), proxy(proxy_info) {}

int ProxyChannel::Open(const char* ip, int port, bool flag) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    DropSocket();
    open_flag = flag;
    ClearRead();
    ClearWrite();
    const int socket = OpenProxySocket(proxy, ip, port, select_interval, timeout, stop_flag);
    if (socket < 0) {
        LOG_ERROR("ProxyChannel::Open: fail to connect to proxy server (%s:%d)\n", proxy.address.c_str(), proxy.port);
        // The negative result from the proxy is mapped to the channel's own error code.
        return ProxyFailureCode(socket);
    }
    fd = socket;
    // The channel's waits and stop flag rely on a non-blocking socket.
    if (SetNonBlock(fd) != 0 || SetLinger(fd, kLingerSeconds) != 0) {
        DropSocket();
        return -SYNC_ERR_SYSTEM;
    }
    LOG_WARNING("ProxyChannel::Open: socket %d has been connect to proxy (%s:%d)\n", fd, proxy.address.c_str(),
                proxy.port);
    return 0;
}
