// Writes of several threads to one SQLite connection, committed together.
//
// The first writer to arrive leads: it takes every write queued behind it
// and runs them all in one transaction while the others wait for the
// outcome. Under contention transactions grow instead of writers queueing
// for one commit each; a lone writer pays one commit as before. Each caller
// returns only once its write is committed, so nothing changes for it but
// the time it waits.
//
// A write is one unit: a single statement (SQLite undoes a failed statement
// by itself) or statements inside a savepoint of their own. A failed write
// fails alone; one that takes the transaction down (disk full, I/O error)
// fails the whole group, as does a failed commit.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class GroupCommit {
public:
    // Runs its statements on the connection; 0 or SQLite's code.
    using Write = std::function<int()>;

    static constexpr size_t kMaxGroup = 64;

    GroupCommit() = default;
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Runs `write` in a transaction on `db` with `connection_lock` held (the
    // lock every other user of `db` takes), possibly on another writer's
    // thread. `db` is read under that lock; while it is none the writes run
    // alone and report the closed connection themselves. The write's
    // result, or SQLite's code of a failed transaction.
    int Run(sqlite3* const& db, std::mutex& connection_lock, const Write& write);
    // Writes waiting or running now.
    size_t QueuedWrites();

private:
    struct Writer {
        const Write* write;
        int result = 0;
        bool done = false;
        std::condition_variable wake;
    };

    static void RunGroup(sqlite3* db, Writer* const* group, size_t count);

    std::mutex queue_mutex_;  // guards queue_ and every queued Writer
    std::deque<Writer*> queue_;
};
