#include "FileStatusProgress.h"

#include "FileStatusDB.h"

namespace {

constexpr const char* kCountsQuery =
    "SELECT (SELECT count(*) FROM fstatinfo WHERE syncStatus = ?1),"
    " (SELECT count(*) FROM fstatinfo WHERE syncStatus <> ?1 AND id > ?2),"
    " (SELECT ifnull(max(id), 0) FROM fstatinfo),"
    " (SELECT ifnull(min(id), 0) FROM fstatinfo WHERE syncStatus = ?1)";
constexpr const char* kSyncingRowsQuery = "SELECT id, path FROM fstatinfo WHERE syncStatus = ?1";
constexpr const char* kPathQuery = "SELECT 1 FROM fstatinfo WHERE path = ?1";
// Sizes of the round's rows: synced since the baseline, and syncing (none
// older than the oldest syncing row). Rows set aside or removed add none.
constexpr const char* kBytesQuery =
    "SELECT (SELECT ifnull(sum(s.size), 0) FROM fstatsize s JOIN fstatinfo f ON f.id = s.id"
    "        WHERE s.id > ?2 AND f.syncStatus = ?3),"
    " (SELECT ifnull(sum(s.size), 0) FROM fstatsize s JOIN fstatinfo f ON f.id = s.id"
    "        WHERE s.id >= ?4 AND f.syncStatus = ?1)";

SqliteStmt Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return SqliteStmt();
    return SqliteStmt(raw);
}

}  // namespace

FileStatusProgress::FileStatusProgress(std::string db_path, int busy_timeout_ms)
    : db_path_(std::move(db_path)), busy_timeout_ms_(busy_timeout_ms) {}

bool FileStatusProgress::Open(SqliteDb& db) const {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db.reset(raw);
    if (rc != SQLITE_OK) return false;
    sqlite3_busy_timeout(db.get(), busy_timeout_ms_);
    // One snapshot for every query of the read, so that the figures agree;
    // closing the connection ends it on every path.
    return sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool FileStatusProgress::QueryCounts(sqlite3* db, Counts& counts) const {
    SqliteStmt stmt = Prepare(db, kCountsQuery);
    if (!stmt) return false;
    sqlite3_bind_int(stmt.get(), 1, FSTAT_SYNCING);
    sqlite3_bind_int64(stmt.get(), 2, baseline_ < 0 ? 0 : baseline_);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
    counts.syncing = sqlite3_column_int64(stmt.get(), 0);
    counts.done_since_baseline = sqlite3_column_int64(stmt.get(), 1);
    counts.max_id = sqlite3_column_int64(stmt.get(), 2);
    counts.min_syncing_id = sqlite3_column_int64(stmt.get(), 3);
    return true;
}

bool FileStatusProgress::QuerySyncingRows(sqlite3* db, SyncingRows& rows) const {
    SqliteStmt stmt = Prepare(db, kSyncingRowsQuery);
    if (!stmt) return false;
    sqlite3_bind_int(stmt.get(), 1, FSTAT_SYNCING);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const unsigned char* path = sqlite3_column_text(stmt.get(), 1);
        rows[sqlite3_column_int64(stmt.get(), 0)] = path != nullptr ? reinterpret_cast<const char*>(path) : "";
    }
    return rc == SQLITE_DONE;
}

void FileStatusProgress::QueryBytes(sqlite3* db, const Counts& counts, SyncProgress& progress) const {
    progress.bytes_done = 0;
    progress.bytes_to_do = 0;
    // No such table: the daemon keeps no sizes.
    SqliteStmt stmt = Prepare(db, kBytesQuery);
    if (!stmt) return;
    sqlite3_bind_int(stmt.get(), 1, FSTAT_SYNCING);
    sqlite3_bind_int64(stmt.get(), 2, baseline_ < 0 ? 0 : baseline_);
    sqlite3_bind_int(stmt.get(), 3, FSTAT_SYNCED);
    sqlite3_bind_int64(stmt.get(), 4, counts.min_syncing_id);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return;
    progress.bytes_done = sqlite3_column_int64(stmt.get(), 0);
    const int64_t remaining = counts.syncing > 0 ? sqlite3_column_int64(stmt.get(), 1) : 0;
    progress.bytes_to_do = progress.bytes_done + remaining;
}

bool FileStatusProgress::TakeRemoved(sqlite3* db, SyncingRows now) {
    const int64_t removed = CountRemoved(db, now);
    if (removed < 0) return false;
    removed_ += removed;
    seen_syncing_ = std::move(now);
    return true;
}

int64_t FileStatusProgress::CountRemoved(sqlite3* db, const SyncingRows& now) const {
    SqliteStmt stmt = Prepare(db, kPathQuery);
    if (!stmt) return -1;
    int64_t removed = 0;
    for (const auto& row : seen_syncing_) {
        if (now.count(row.first) != 0) continue;
        // Gone as syncing: replaced by its outcome (a row of the path is
        // left), or removed.
        sqlite3_reset(stmt.get());
        sqlite3_bind_text(stmt.get(), 1, row.second.data(), static_cast<int>(row.second.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) {
            ++removed;
        } else if (rc != SQLITE_ROW) {
            return -1;
        }
    }
    return removed;
}

void FileStatusProgress::EndRound(int64_t max_id) {
    baseline_ = max_id;
    seen_syncing_.clear();
    removed_ = 0;
    in_round_ = false;
    last_total_ = 0;
}

bool FileStatusProgress::Read(SyncProgress& progress, bool round_goes_on) {
    SqliteDb db;
    if (!Open(db)) return false;
    Counts counts;
    if (!QueryCounts(db.get(), counts)) return false;
    if (counts.syncing == 0) {
        if (!round_goes_on || baseline_ < 0) {
            EndRound(counts.max_id);
            progress = SyncProgress();
            return true;
        }
        // The daemon works on with nothing syncing for a moment (between
        // two batches of its round): what it did since the last idle read
        // stays counted, and the next batch adds to it.
        if (!TakeRemoved(db.get(), SyncingRows())) return false;
        SyncProgress gap;
        gap.done = counts.done_since_baseline + removed_;
        if (gap.done == 0 && !in_round_) {
            progress = SyncProgress();
            return true;
        }
        gap.so_far = true;
        QueryBytes(db.get(), counts, gap);
        in_round_ = true;
        last_total_ = gap.done;
        progress = gap;
        return true;
    }
    if (baseline_ < 0) {
        // The round was under way before the first read: it began no later
        // than its oldest entry still syncing.
        baseline_ = counts.min_syncing_id - 1;
        if (!QueryCounts(db.get(), counts)) return false;
    }
    SyncingRows syncing_now;
    if (!QuerySyncingRows(db.get(), syncing_now)) return false;
    if (!TakeRemoved(db.get(), std::move(syncing_now))) return false;
    SyncProgress now;
    now.syncing = counts.syncing;
    now.done = counts.done_since_baseline + removed_;
    const int64_t total = now.done + now.syncing;
    now.growing = in_round_ && last_total_ > 0 && total > last_total_;
    QueryBytes(db.get(), counts, now);
    in_round_ = true;
    last_total_ = total;
    progress = now;
    return true;
}
