// Times travel and are stored as 32-bit unsigned seconds since 1970: a
// local time before 1970 or after early 2106 has no value there.
#pragma once

#include <cstdint>

// Whether |seconds| is a time the field holds.
bool FitsWireTime(int64_t seconds);
// |seconds| as the field holds it: a time out of its range becomes the
// nearest one it holds, never a wrapped one far from it.
uint32_t ClampWireTime(int64_t seconds);
