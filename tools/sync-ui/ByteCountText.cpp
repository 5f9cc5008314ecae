#include "ByteCountText.h"

#include <cstdio>

namespace {

constexpr double kStep = 1024.0;
constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
constexpr int kUnitCount = static_cast<int>(sizeof(kUnits) / sizeof(kUnits[0]));

}  // namespace

std::string ByteCountText(int64_t bytes) {
    if (bytes < static_cast<int64_t>(kStep)) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / kStep;
    int unit = 0;
    // 1023.95 KiB and up prints as 1000.0 KiB otherwise: the next unit reads
    // better from the point where one decimal would round up to 1024.
    while (value >= kStep - 0.05 && unit + 1 < kUnitCount) {
        value /= kStep;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}
