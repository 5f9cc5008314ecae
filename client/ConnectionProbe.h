// The start-up connection check: one pooled connection is opened the way
// the configuration says (direct, proxy, relay, TLS) and the server's
// connection test is run over it, so that a wrong address, proxy, relay or
// certificate shows in the log at start rather than at the first sync.
#pragma once

#include <cstdint>

class ConnectionPool;
class SFSysInfo;

// Seconds without progress before the check gives up.
constexpr uint32_t kProbeTimeoutSeconds = 10;

// 0, or the failure (logged). Skipped (0) in native mode and without a
// server address. The connection goes back to the pool closed.
int ProbeServerConnection(ConnectionPool& pool, const SFSysInfo& config,
                          uint32_t timeout_seconds = kProbeTimeoutSeconds);
