#include "LostServerWait.h"

#include <algorithm>

LostServerWait::LostServerWait(int first_ms, int last_ms)
    : first_ms_(first_ms), last_ms_(std::max(first_ms, last_ms)), next_ms_(first_ms) {}

int LostServerWait::Next() {
    if (reset_asked_.exchange(false, std::memory_order_acquire)) next_ms_ = first_ms_;
    const int wait = next_ms_;
    // Halving the cap first keeps the doubling within an int.
    next_ms_ = next_ms_ > last_ms_ / 2 ? last_ms_ : std::max(1, next_ms_ * 2);
    return wait;
}
