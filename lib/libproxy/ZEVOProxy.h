// Connections through an HTTP proxy. ZEVOProxyTunnelOpen connects to the
// proxy, asks it with CONNECT (and Basic authentication when a user name is
// given) for a connection to the target and returns the socket, which then
// carries bytes to and from the target. Every wait is bounded and ends
// early when the caller's stop flag is raised; the socket is returned in
// non-blocking mode.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

struct ZEVOProxyEndpoint {
    // A dotted-quad address or a host name, zero-terminated.
    const char* address;
    uint16_t port;
};

constexpr uint32_t kZEVOProxyCredentialsVersion = 4;

struct ZEVOProxyCredentials {
    // Empty or null user: no authentication is offered.
    const char* user;
    // Never logged.
    const char* password;
    // When given, the user is sent as "domain\user".
    const char* domain;
    // The workstation name of challenge-based schemes; Basic does not use it.
    const char* host;
    // kZEVOProxyCredentialsVersion.
    uint32_t version;
};

struct ZEVOProxyOptions {
    // Take the proxy (and its credentials, when it names some) from
    // https_proxy or HTTPS_PROXY instead of the given endpoint.
    bool use_system_proxy = false;
    // Length of one readiness wait; the connect to the proxy gets one.
    int wait_slice_ms = 3000;
    // The open fails when no byte moves for this long.
    uint32_t timeout_seconds = 60;
    // When it turns non-zero the open gives up (ZEVO_PROXY_STOPPED).
    const std::atomic<int32_t>* stop = nullptr;
};

enum ZEVOProxyError : int {
    ZEVO_PROXY_BAD_ARGUMENT = -1,
    ZEVO_PROXY_CONNECT_FAILED = -2,
    ZEVO_PROXY_CLOSED = -3,
    ZEVO_PROXY_TIMED_OUT = -4,
    ZEVO_PROXY_BAD_ANSWER = -5,
    ZEVO_PROXY_STOPPED = -6,
    // A proxy refusal is the negated HTTP status: -407, -403, -502 ...
    ZEVO_PROXY_REFUSED_FIRST = -100,
};

// The connected socket (>= 0), or a ZEVOProxyError / negated HTTP status.
int ZEVOProxyTunnelOpen(const ZEVOProxyEndpoint* proxy, const ZEVOProxyEndpoint* target,
                        const ZEVOProxyCredentials* credentials, const ZEVOProxyOptions* options);
// Closes a socket the open returned; 0 or -1.
int ZEVOProxyTunnelClose(int socket);

// The daemon's plain logging entry: level (3 error ... 7 debug), component,
// printf format and its arguments.
using ZEVOProxyLogFunction = void (*)(int level, const char* component, const char* format, va_list args);
// Called once at start-up; until then the library logs nothing.
void ZEVOProxyInitLogger(ZEVOProxyLogFunction log);

// A short text for a result of ZEVOProxyTunnelOpen.
const char* ZEVOProxyErrorText(int code);
