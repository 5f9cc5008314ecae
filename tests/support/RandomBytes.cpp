/*
 * Fills the string with the low byte of each Mersenne Twister output, seeded by |seed|.
 */
#include "RandomBytes.h"

#include <random>

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}
