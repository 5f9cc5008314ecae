// Checkpoints of a WAL database, taken off the writers' path.
//
// Left to itself, the connection that commits also checkpoints: one commit
// in a few hundred then waits for two disk syncs while holding the lock that
// every other writer waits on. Attached, the checkpointer turns that off and
// counts the log's frames after each commit instead; the thread that wrote
// calls MaybeCheckpoint once it has let go of that lock, and each time the
// log has grown by the threshold it folds it into the database through a
// connection of its own while the others go on writing. One thread
// checkpoints at a time; the others do not wait for it.
//
// The log starts over only once a checkpoint has caught up with the last
// commit. Writers that never pause keep it from catching up, so when the
// log has grown past a limit the checkpoint takes the writers' lock and
// catches up while they wait, as SQLite's own would.
#pragma once

#include "SqliteHandle.h"

#include <atomic>
#include <mutex>
#include <string>

class WalCheckpointer {
public:
    // SQLite's own threshold, in log frames (pages).
    static constexpr int kCheckpointFrames = 1000;
    // The log's length at which the checkpoint stops the writers.
    static constexpr int kMaxLogFrames = 8 * kCheckpointFrames;

    // Checkpoints each time the log grew by `checkpoint_frames`, stopping the
    // writers once it is `max_log_frames` long.
    explicit WalCheckpointer(int checkpoint_frames = kCheckpointFrames, int max_log_frames = kMaxLogFrames)
        : checkpoint_frames_(checkpoint_frames), max_log_frames_(max_log_frames) {}
    ~WalCheckpointer() { Detach(); }
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Takes the checkpoints of `writer`, a connection to `path` in WAL mode
    // guarded by `writer_lock`. False (and `writer` keeps checkpointing
    // itself) when the second connection cannot be opened. Called with
    // `writer_lock` held.
    bool Attach(sqlite3* writer, const std::string& path, std::mutex& writer_lock);
    // Closes the second connection; the writer's last close still
    // checkpoints. Called with the writer's lock held, or once no one writes.
    void Detach();
    // After a commit, without the writer's lock.
    void MaybeCheckpoint();

private:
    static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);

    const int checkpoint_frames_;
    const int max_log_frames_;
    std::atomic<int> frames_{0};     // the log's length after the last commit
    std::atomic<int> attempted_{0};  // its length at the last checkpoint
    // Taken before mutex_ when both are held, as Detach under the writer's
    // lock does.
    std::atomic<std::mutex*> writer_lock_{nullptr};
    std::mutex mutex_;  // guards db_; held for a whole checkpoint
    SqliteDb db_;
};
