/*
 * Opens a tunnelled TCP socket through the configured HTTP proxy by turning a ProxyInfo and the
 * channel's wait settings into the proxy library's structures, and maps that library's failures to
 * channel error codes.
 */
#include "ProxySocket.h"

#include "ErrorCodes.h"
#include "ZEVOProxy.h"

int OpenProxySocket(const ProxyInfo& proxy, const char* ip, int port, const timeval& interval, uint32_t timeout,
                    const StopFlag* stop) {
    // The range check keeps the uint16_t cast below lossless: port 70000 is refused instead of
    // wrapping to 4464.
    if (!ip || port < 0 || port > UINT16_MAX) return ZEVO_PROXY_BAD_ARGUMENT;
    const ZEVOProxyEndpoint proxy_end = {proxy.address.c_str(), proxy.port};
    const ZEVOProxyEndpoint target = {ip, static_cast<uint16_t>(port)};
    const ZEVOProxyCredentials credentials = {proxy.user.c_str(), proxy.password.c_str(), proxy.domain.c_str(),
                                              proxy.host.c_str(), kZEVOProxyCredentialsVersion};
    ZEVOProxyOptions options;
    options.use_system_proxy = proxy.use_system_proxy;
    options.wait_slice_ms = IntervalMs(interval);
    options.timeout_seconds = timeout;
    options.stop = stop;
    return ZEVOProxyTunnelOpen(&proxy_end, &target, &credentials, &options);
}

int ProxyFailureCode(int result) {
    return result == ZEVO_PROXY_STOPPED ? -SYNC_ERR_INTERRUPTED : -SYNC_ERR_IO;
}
