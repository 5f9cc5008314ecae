// How far the daemon's current round of work has come, as the file-status
// database tells it.
#pragma once

#include <cstdint>
#include <string>

struct SyncProgress {
    int64_t syncing = 0;  // entries still marked syncing
    int64_t done = 0;     // entries finished since the round began
    // The total rose since the last read of the round: more may follow.
    bool growing = false;
    // Nothing is syncing, but the daemon's round goes on (between two
    // batches of it): the total is not known.
    bool so_far = false;
    // Bytes of the round's entries whose size the daemon recorded: finished,
    // and finished or still syncing. Both 0 when no size is known.
    int64_t bytes_done = 0;
    int64_t bytes_to_do = 0;

    bool operator==(const SyncProgress& other) const {
        return syncing == other.syncing && done == other.done && growing == other.growing &&
               so_far == other.so_far && bytes_done == other.bytes_done && bytes_to_do == other.bytes_to_do;
    }
    bool operator!=(const SyncProgress& other) const { return !(*this == other); }
    // "3 of 10 done (7 syncing)", "3 of at least 10 done (7 syncing)",
    // "10 done so far", each with ", 12.5 KiB of 40.0 KiB" where sizes are
    // known; or "nothing syncing".
    std::string Text() const;
};
