// What one fuzz target provides. A target is one file under fuzz/targets/
// that defines these two functions; the support code turns it into a
// libFuzzer program (SYNC_FUZZ=ON) or into a regression test that replays
// its seeds and its corpus folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One input with the verdict the parser must give it. Valid seeds come from
// the project's own writers, so they follow every change of the format.
struct FuzzSeed {
    std::string name;  // file name in the corpus, "valid-..." or "bad-..."
    std::string bytes;
    bool accepted;
};

// Feeds one input to the parser the way the daemon does: 0 when the input
// was accepted, non-zero when it was refused. Must never crash; a broken
// promise of the parser (a round trip that differs, say) aborts.
int FuzzOne(const uint8_t* data, size_t size);

// Valid inputs written by the project's writers and near-valid ones.
std::vector<FuzzSeed> FuzzSeeds();

// Stops the run with a message when a property of the parser fails.
[[noreturn]] void FuzzFail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(condition, ...)               \
    do {                                          \
        if (!(condition)) FuzzFail(__VA_ARGS__); \
    } while (0)
