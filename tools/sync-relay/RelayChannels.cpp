/*
 * Copies out at most n bytes already held in the read ring.
 */
#include "RelayChannels.h"

#include <algorithm>

uint32_t RelayClientChannel::TakeBuffered(void* buffer, uint32_t n) {
    const uint32_t k = std::min(n, BufferedReadGet());
    if (k > 0) Read(buffer, k);
    return k;
}
