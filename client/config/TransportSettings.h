// The connection settings the pool is built from, taken from client.conf,
// and the start-up warnings about connections that are not protected.
#pragma once

#include "ConnectionInfo.h"

class SFSysInfo;

struct TransportSettings {
    ProxyInfo proxy;
    TunnelInfo tunnel;
    TlsTrust trust;
    // Off with protocol 3 whatever UseSSL says: those servers have no TLS.
    bool use_tls = false;
};

// |proto_major| is 3 or 4. Texts are converted to UTF-8.
TransportSettings TransportSettingsFromConfig(const SFSysInfo& config, int proto_major);
// One WARNING per weakness, at every start: an empty proxy address, TLS
// asked for but impossible, a relay tunnel in plain text, peer checks off.
void LogTransportWarnings(const TransportSettings& settings, bool tls_requested, int proto_major);
