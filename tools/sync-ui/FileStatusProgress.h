// Reads the progress of the daemon's work from the file-status database
// the daemon keeps for the UI. Every read opens the file read-only, runs one
// statement and closes it again, and waits only briefly for a lock: the
// daemon's writers must never wait on the UI.
//
// A round of work begins when entries get marked syncing after a read that
// found none. The daemon replaces a row on every change and row ids only
// grow, so the rows written since then with an id above the largest id of
// that idle read, and no longer syncing, are the entries done in the round.
#pragma once

#include "SyncProgress.h"

#include <cstdint>
#include <string>

class FileStatusProgress {
public:
    // Long enough for a commit of the daemon to finish, short enough that
    // the screen does not stall.
    static constexpr int kDefaultBusyTimeoutMs = 200;

    explicit FileStatusProgress(std::string db_path, int busy_timeout_ms = kDefaultBusyTimeoutMs);

    // False when the database cannot be read now (not created yet, locked
    // by a writer, damaged); the round's baseline is kept for the next read.
    bool Read(SyncProgress& progress);

private:
    struct Counts {
        int64_t syncing = 0;
        int64_t done_since_baseline = 0;
        int64_t max_id = 0;
        int64_t min_syncing_id = 0;
    };
    bool Query(Counts& counts) const;

    std::string db_path_;
    int busy_timeout_ms_;
    // Largest row id when nothing was syncing; -1 before the first read.
    int64_t baseline_ = -1;
};
