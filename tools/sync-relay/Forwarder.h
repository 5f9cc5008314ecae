// Moves bytes both ways between a relay's client and its target until one
// side closes, a transfer fails, or the stop flag is raised. One thread:
// a TLS session must not be read and written at the same time.
#pragma once

#include "RelayChannels.h"

// The number of bytes moved in each direction, for the log.
struct ForwardCounts {
    uint64_t to_target = 0;
    uint64_t to_client = 0;
};

ForwardCounts Forward(RelayClientChannel& client, TargetChannel& target, const StopFlag& stop);
