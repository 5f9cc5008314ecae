// Reads the progress of the daemon's work from the file-status database
// the daemon keeps for the UI. Every read opens the file read-only, reads
// one snapshot and closes it again, and waits only briefly for a lock: the
// daemon's writers must never wait on the UI.
//
// A round of work begins when entries get marked syncing after a read that
// found none. The daemon replaces a row on every change and row ids only
// grow, so the rows written since then with an id above the largest id of
// that idle read, and no longer syncing, are the entries done in the round.
// A removal carried out leaves no row at all: an entry seen syncing whose
// path has since left the database counts as done as well.
//
// A round may pause with nothing syncing (between two batches the daemon
// hands on, or before a read caught its first batch): while the daemon
// still says it is syncing, such a read keeps the baseline, and what was
// done since counts on.
//
// Sizes sit beside the rows in fstatsize, keyed by the row's id: a row
// written again gets a new id, so it never inherits a stale size. A
// database without that table (an older daemon) gives no byte figures.
#pragma once

#include "SqliteHandle.h"
#include "SyncProgress.h"

#include <cstdint>
#include <string>
#include <unordered_map>

class FileStatusProgress {
public:
    // Long enough for a commit of the daemon to finish, short enough that
    // the screen does not stall.
    static constexpr int kDefaultBusyTimeoutMs = 200;

    explicit FileStatusProgress(std::string db_path, int busy_timeout_ms = kDefaultBusyTimeoutMs);

    // False when the database cannot be read now (not created yet, locked
    // by a writer, damaged); what the round has counted so far is kept for
    // the next read.
    // |round_goes_on|: the daemon says it is syncing, so a read with
    // nothing syncing is a gap in the round, not its end.
    bool Read(SyncProgress& progress, bool round_goes_on = false);

private:
    struct Counts {
        int64_t syncing = 0;
        int64_t done_since_baseline = 0;
        int64_t max_id = 0;
        int64_t min_syncing_id = 0;
    };
    // Row id to path of the rows marked syncing.
    using SyncingRows = std::unordered_map<int64_t, std::string>;

    bool Open(SqliteDb& db) const;
    bool QueryCounts(sqlite3* db, Counts& counts) const;
    // Bytes done and still syncing in the round; both 0 when the database
    // holds no sizes.
    void QueryBytes(sqlite3* db, const Counts& counts, SyncProgress& progress) const;
    // Counts the removals among the rows seen syncing last time; false
    // when that cannot be read.
    bool TakeRemoved(sqlite3* db, SyncingRows now);
    bool QuerySyncingRows(sqlite3* db, SyncingRows& rows) const;
    // How many of the rows seen syncing at the last read are gone from
    // |now| with no row left for their path; -1 when that cannot be read.
    int64_t CountRemoved(sqlite3* db, const SyncingRows& now) const;
    void EndRound(int64_t max_id);

    std::string db_path_;
    int busy_timeout_ms_;
    // Largest row id when nothing was syncing; -1 before the first read.
    int64_t baseline_ = -1;
    // The round's syncing rows as the last read found them, and the entries
    // of the round that were removed.
    SyncingRows seen_syncing_;
    int64_t removed_ = 0;
    // A read of the round found entries done or syncing; its total then.
    bool in_round_ = false;
    int64_t last_total_ = 0;
};
