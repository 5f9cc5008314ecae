/*
 * Each caller queues a Writer on its own stack and sleeps until another thread has run its write
 * or it reaches the front. The front writer leads: it takes up to kMaxGroup queued writers, drops
 * the queue lock, runs them through RunGroup under the connection lock, then removes them, hands
 * each its result and wakes the next front writer.
 */
#include "GroupCommit.h"

#include <algorithm>
#include <vector>

namespace {

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

int GroupCommit::Run(sqlite3* const& db, std::mutex& connection_lock, const Write& write) {
    Writer me;
    me.write = &write;
    std::unique_lock<std::mutex> queue(queue_mutex_);
    queue_.push_back(&me);
    // Either a leader has already run this write, or this writer is now first and must lead; the
    // predicate also absorbs spurious wakeups.
    me.wake.wait(queue, [&] { return me.done || queue_.front() == &me; });
    if (me.done) return me.result;

    // Leading: the group is who waits now, this writer first.
    const size_t count = std::min(queue_.size(), kMaxGroup);
    std::vector<Writer*> group(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    queue.unlock();
    {
        std::lock_guard<std::mutex> connection(connection_lock);
        RunGroup(db, group.data(), group.size());
    }
    queue.lock();
    // The group is removed only now, so the leader stays at the front while it runs and writers
    // arriving meanwhile wait to form the next group.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    for (Writer* writer : group) {
        if (writer == &me) continue;
        writer->done = true;
        writer->wake.notify_one();
    }
    if (!queue_.empty()) queue_.front()->wake.notify_one();
    return me.result;
}

void GroupCommit::RunGroup(sqlite3* db, Writer* const* group, size_t count) {
    if (db == nullptr) {
        for (size_t i = 0; i < count; ++i) group[i]->result = (*group[i]->write)();
        return;
    }
    int rc = Exec(db, "BEGIN;");
    for (size_t i = 0; rc == SQLITE_OK && i < count; ++i) {
        group[i]->result = (*group[i]->write)();
        // A failure that ended the transaction undid the writes before it.
        if (group[i]->result != SQLITE_OK && sqlite3_get_autocommit(db) != 0) rc = group[i]->result;
    }
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT;");
    if (rc == SQLITE_OK) return;
    if (sqlite3_get_autocommit(db) == 0) Exec(db, "ROLLBACK;");
    for (size_t i = 0; i < count; ++i) {
        // Writes that succeeded were undone, so they report the transaction's failure; failed
        // writes keep their own code.
        if (group[i]->result == SQLITE_OK) group[i]->result = rc;
    }
}

size_t GroupCommit::QueuedWrites() {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    return queue_.size();
}
