/*
 * Multiplies test timeouts by a factor read once from the environment, caps the result at INT_MAX,
 * and leaves zero and negative values unchanged.
 */
#include "WaitScale.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr const char* kScaleVariable = "SYNC_TEST_WAIT_SCALE";
constexpr long kMaxScale = 100;

int Scale() {
    const char* text = getenv(kScaleVariable);
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    const long scale = strtol(text, &end, 10);
    // A setting that makes no sense keeps the waits as written.
    if (*end != '\0' || scale < 1 || scale > kMaxScale) return 1;
    return static_cast<int>(scale);
}

}  // namespace

int ScaledWaitMs(int timeout_ms) {
    static const int scale = Scale();
    if (timeout_ms <= 0) return timeout_ms;
    // For example, 5000 ms with scale 3 gives 15000 ms.
    return timeout_ms > INT_MAX / scale ? INT_MAX : timeout_ms * scale;
}
