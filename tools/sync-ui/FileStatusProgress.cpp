#include "FileStatusProgress.h"

#include "FileStatusDB.h"
#include "SqliteHandle.h"

namespace {

// One read transaction for all four figures, so they agree with each other.
constexpr const char* kProgressQuery =
    "SELECT (SELECT count(*) FROM fstatinfo WHERE syncStatus = ?1),"
    " (SELECT count(*) FROM fstatinfo WHERE syncStatus <> ?1 AND id > ?2),"
    " (SELECT ifnull(max(id), 0) FROM fstatinfo),"
    " (SELECT ifnull(min(id), 0) FROM fstatinfo WHERE syncStatus = ?1)";

}  // namespace

FileStatusProgress::FileStatusProgress(std::string db_path, int busy_timeout_ms)
    : db_path_(std::move(db_path)), busy_timeout_ms_(busy_timeout_ms) {}

bool FileStatusProgress::Query(Counts& counts) const {
    sqlite3* raw = nullptr;
    const int open_rc = sqlite3_open_v2(db_path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    SqliteDb db(raw);
    if (open_rc != SQLITE_OK) return false;
    sqlite3_busy_timeout(db.get(), busy_timeout_ms_);

    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), kProgressQuery, -1, &raw_stmt, nullptr) != SQLITE_OK) return false;
    SqliteStmt stmt(raw_stmt);
    sqlite3_bind_int(stmt.get(), 1, FSTAT_SYNCING);
    sqlite3_bind_int64(stmt.get(), 2, baseline_ < 0 ? 0 : baseline_);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
    counts.syncing = sqlite3_column_int64(stmt.get(), 0);
    counts.done_since_baseline = sqlite3_column_int64(stmt.get(), 1);
    counts.max_id = sqlite3_column_int64(stmt.get(), 2);
    counts.min_syncing_id = sqlite3_column_int64(stmt.get(), 3);
    return true;
}

bool FileStatusProgress::Read(SyncProgress& progress) {
    Counts counts;
    if (!Query(counts)) return false;
    if (counts.syncing == 0) {
        baseline_ = counts.max_id;
        progress = SyncProgress();
        return true;
    }
    if (baseline_ < 0) {
        // The round was under way before the first read: it began no later
        // than its oldest entry still syncing.
        baseline_ = counts.min_syncing_id - 1;
        if (!Query(counts)) return false;
    }
    progress.syncing = counts.syncing;
    progress.done = counts.done_since_baseline;
    return true;
}
