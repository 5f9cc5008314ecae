// The command line of sync-relay:
//
//   sync-relay --tls-cert PEM --tls-key PEM [--port N] [--host NAME]
//              [--key-multiplier N] [--key-addend N] [--iv HEX16]
//              [--timeout SECONDS] [--fault MODE] [--log-levels FILE]
//
// --port 0 (the default) picks a free port, printed as the only line on
// standard output. The host name and the key values default to the
// client's defaults. MODE: none, no-status, status-1, silence, lowercase,
// malformed, endless.
#pragma once

#include "ConnectionInfo.h"

#include <cstdint>
#include <string>

enum class RelayFault { kNone, kNoStatus, kStatusOne, kSilence, kLowerCase, kMalformed, kEndless };

struct RelayOptions {
    static constexpr uint32_t kDefaultTimeout = 60;

    std::string tls_cert;
    std::string tls_key;
    uint32_t port = 0;
    // The "Host" the upgrade request must name.
    std::string host = TunnelInfo::kDefaultHost;
    RelayKey key;
    // Seconds without progress before a handshake or an exchange gives up.
    uint32_t timeout = kDefaultTimeout;
    RelayFault fault = RelayFault::kNone;
    std::string log_levels;
};

// 0, or -1 with |error| saying what is wrong.
int ParseRelayOptions(int argc, char** argv, RelayOptions& options, std::string& error);
const char* RelayUsage();
