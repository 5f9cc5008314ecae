// Creating, connecting and tearing down TLS sessions on non-blocking
// sockets, shared by every TLS channel and by the relay-tunnel channels.
// Waits are slices of the channel's select interval and end early when the
// channel's stop flag is raised.
#pragma once

#include "ConnectionInfo.h"
#include "SocketWait.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>

struct SslFree {
    void operator()(SSL* session) const { SSL_free(session); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

enum class SslRole { kClient, kServer };

// Creates a context for |role| (TLS 1.2 at least, partial and moved write
// buffers allowed) and a session on it; does nothing when either exists.
// A client checks its peer by |trust|: the certificate chain and the
// identity |peer_identity| (an IP address or a host name). 0 or -1; a
// failure frees what was created.
int InitSSL(SslPtr& session, SslCtxPtr& context, SslRole role, const TlsTrust& trust = TlsTrust(),
            const std::string& peer_identity = std::string());

// Client handshake: 0, -2 (no progress for |limit| seconds), -3 (failed),
// -1 (stop flag raised).
int SSLConnectWithTimeout(SSL* session, const timeval& interval, uint32_t limit, const StopFlag* stop = nullptr);

// Whether the last handshake of |session| failed on the peer's
// certificate. Logs the reason once when it did.
bool SSLPeerRefused(const SSL* session);

// Sends the close notice, waits at most one interval for the peer's when
// |wait_for_peer|, frees both handles and sets them to none.
void DeinitSSL(SslPtr& session, SslCtxPtr& context, const timeval& interval, bool wait_for_peer = true);

// Whether a server could present |certificate_path| with |key_path| (both
// load and match), for servers to check before they listen.
bool CanServeWith(const std::string& certificate_path, const std::string& key_path);

// Empties the library's error queue into the log.
void log_ssl();

// Whether |text| is an IPv4 or IPv6 address rather than a host name.
bool IsIpAddressText(const std::string& text);
