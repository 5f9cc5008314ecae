// Checkpoints of a WAL database, taken off the writers' path.
//
// Left to itself, the connection that commits also checkpoints: one commit
// in a few hundred then waits for two disk syncs while holding the lock that
// every other writer waits on. Attached, the checkpointer turns that off and
// counts the log's frames after each commit instead; the thread that wrote
// calls MaybeCheckpoint once it has let go of that lock, and when the log
// has grown past the threshold it folds it into the database through a
// connection of its own while the others go on writing. One thread
// checkpoints at a time; the others do not wait for it.
#pragma once

#include "SqliteHandle.h"

#include <atomic>
#include <mutex>
#include <string>

class WalCheckpointer {
public:
    // SQLite's own threshold, in log frames (pages).
    static constexpr int kCheckpointFrames = 1000;

    WalCheckpointer() = default;
    ~WalCheckpointer() { Detach(); }
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Takes the checkpoints of `writer`, a connection to `path` in WAL mode.
    // False (and `writer` keeps checkpointing itself) when the second
    // connection cannot be opened. Called with the writer's lock held.
    bool Attach(sqlite3* writer, const std::string& path);
    // Closes the second connection; the writer's last close still
    // checkpoints. Called with the writer's lock held, or once no one writes.
    void Detach();
    // After a commit, without the writer's lock.
    void MaybeCheckpoint();

private:
    static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);

    std::atomic<int> frames_{0};
    std::mutex mutex_;  // guards db_; held for a whole checkpoint
    SqliteDb db_;
};
