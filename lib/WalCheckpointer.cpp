#include "WalCheckpointer.h"

bool WalCheckpointer::Attach(sqlite3* writer, const std::string& path, std::mutex& writer_lock) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A connection learns that the database is in WAL mode on its first
    // read; until then it would take a checkpoint for a no-op. Only the
    // checkpoints go through it, under mutex_: SQLite's own mutex would be a
    // second lock.
    if (SqliteOpen(path, db_, 0, SQLITE_OPEN_NOMUTEX) != SQLITE_OK ||
        sqlite3_exec(db_.get(), "PRAGMA schema_version;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        db_.reset();
        return false;
    }
    writer_lock_ = &writer_lock;
    frames_ = 0;
    attempted_ = 0;
    // Replaces the automatic checkpoint, which is a commit hook of its own.
    sqlite3_wal_hook(writer, &WalCheckpointer::OnCommit, this);
    return true;
}

void WalCheckpointer::Detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    db_.reset();
}

int WalCheckpointer::OnCommit(void* self, sqlite3*, const char*, int frames) {
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    // A shorter log than at the last checkpoint has started over.
    if (frames < checkpointer->attempted_) checkpointer->attempted_ = 0;
    checkpointer->frames_ = frames;
    return SQLITE_OK;
}

void WalCheckpointer::MaybeCheckpoint() {
    if (frames_ - attempted_ < checkpoint_frames_) return;
    std::unique_lock<std::mutex> writers;
    std::mutex* writer_lock = writer_lock_;
    if (frames_ >= max_log_frames_ && writer_lock != nullptr) writers = std::unique_lock<std::mutex>(*writer_lock);
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock() || !db_) return;
    const int frames = frames_;
    if (frames - attempted_ < checkpoint_frames_) return;  // another thread just did
    attempted_ = frames;
    // Frames a reader still uses stay for a later checkpoint.
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}
