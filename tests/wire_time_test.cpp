/*
 * Checks that FitsWireTime accepts exactly 0 through UINT32_MAX seconds. It also checks that
 * ClampWireTime keeps in-range values, turns anything below to 0 and turns anything above to
 * UINT32_MAX.
 */
#include "WireTime.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(WireTime, ATimeOutsideTheFieldBecomesTheNearestItHolds) {
    const struct {
        int64_t seconds;
        bool fits;
        uint32_t held;
    } cases[] = {
        {INT64_MIN, false, 0},
        {-31536000, false, 0},
        {-1, false, 0},
        {0, true, 0},
        {1700000000, true, 1700000000},
        {int64_t{UINT32_MAX}, true, UINT32_MAX},
        {int64_t{UINT32_MAX} + 1, false, UINT32_MAX},
        {INT64_MAX, false, UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FitsWireTime(c.seconds), c.fits) << c.seconds;
        EXPECT_EQ(ClampWireTime(c.seconds), c.held) << c.seconds;
    }
}

}  // namespace
