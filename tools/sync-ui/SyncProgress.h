// How far the daemon's current round of work has come, as the file-status
// database tells it.
#pragma once

#include <cstdint>
#include <string>

struct SyncProgress {
    int64_t syncing = 0;  // entries still marked syncing
    int64_t done = 0;     // entries finished since the round began

    bool operator==(const SyncProgress& other) const { return syncing == other.syncing && done == other.done; }
    bool operator!=(const SyncProgress& other) const { return !(*this == other); }
    // "3 of 10 done (7 syncing)", or "nothing syncing".
    std::string Text() const;
};
