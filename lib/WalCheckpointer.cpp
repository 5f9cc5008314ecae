#include "WalCheckpointer.h"

bool WalCheckpointer::Attach(sqlite3* writer, const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the checkpoints go through it: the thread that runs one holds
    // mutex_, so SQLite's own mutex would be a second lock.
    // A connection learns that the database is in WAL mode on its first
    // read; until then it would take a checkpoint for a no-op.
    if (SqliteOpen(path, db_, 0, SQLITE_OPEN_NOMUTEX) != SQLITE_OK ||
        sqlite3_exec(db_.get(), "PRAGMA schema_version;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        db_.reset();
        return false;
    }
    frames_ = 0;
    // Replaces the automatic checkpoint, which is a commit hook of its own.
    sqlite3_wal_hook(writer, &WalCheckpointer::OnCommit, this);
    return true;
}

void WalCheckpointer::Detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    db_.reset();
}

int WalCheckpointer::OnCommit(void* self, sqlite3*, const char*, int frames) {
    static_cast<WalCheckpointer*>(self)->frames_ = frames;
    return SQLITE_OK;
}

void WalCheckpointer::MaybeCheckpoint() {
    if (frames_ < kCheckpointFrames) return;
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock() || !db_) return;
    // A checkpoint that could not copy every frame (a reader still uses the
    // old ones) is tried again after a later commit.
    frames_ = 0;
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}
