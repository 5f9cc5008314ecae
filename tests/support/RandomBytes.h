// Content that compresses and matches nothing, the same for the same seed,
// so a failing case can be replayed.
#pragma once

#include <cstddef>
#include <string>

std::string RandomBytes(size_t n, unsigned seed);
