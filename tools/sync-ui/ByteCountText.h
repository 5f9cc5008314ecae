// A byte count as a person reads it: "1023 B", "48.8 KiB", "2.0 GiB".
#pragma once

#include <cstdint>
#include <string>

std::string ByteCountText(int64_t bytes);
