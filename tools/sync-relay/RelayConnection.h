// One client of the relay, on its own thread: the TLS handshake, the
// upgrade request and its answer, then the bytes forwarded to the target.
// In the TLS tunnel modes the client writes the 8-byte TLS request packet
// raw between two TLS records and continues in the same session, which
// the relay keeps decrypting; otherwise the client goes on raw on the
// socket and the relay forwards raw bytes.
#pragma once

#include "RelayOptions.h"
#include "SocketWait.h"
#include "UniqueFd.h"

struct RelayContext {
    const RelayOptions& options;
    const StopFlag& stop;
};

void ServeRelayConnection(const RelayContext& context, UniqueFd socket);
