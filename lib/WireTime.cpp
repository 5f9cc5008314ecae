/*
 * Range test and clamp of signed seconds to the unsigned 32-bit time field: -5 becomes 0.
 */
#include "WireTime.h"

bool FitsWireTime(int64_t seconds) { return seconds >= 0 && seconds <= static_cast<int64_t>(UINT32_MAX); }

uint32_t ClampWireTime(int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}
