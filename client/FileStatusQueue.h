// The task manager's file-status changes, written in the order they were
// decided.
//
// A change is staged where it is decided: staging is cheap and touches no
// database, so it may happen under the manager's mutex. Flush then writes
// outside that mutex. Batches are taken from the queue and written under one
// write lock, so the store sees every change in staging order: the
// "syncing" row a path gets when its event is queued always lands before the
// outcome a worker stages once it has finished the path. Were they swapped,
// the late "syncing" row would badge a synced file for ever.
//
// Concurrent flushes join: the caller holding the write lock writes what
// every caller has staged, in one store call, and the others find their
// changes written when they get the lock. Under load batches grow instead of
// callers queueing for one transaction each.
#pragma once

#include "FileStatusStore.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

class FileStatusQueue {
public:
    using Ticket = uint64_t;
    static constexpr Ticket kNoTicket = 0;
    // Told about every change that a flush could not write, with the tag it
    // was staged with; called with the write lock held.
    using FailureReport = std::function<void(const FileStatusInfo& change, int tag)>;

    FileStatusQueue(FileStatusStore& store, FailureReport report);
    FileStatusQueue(const FileStatusQueue&) = delete;
    FileStatusQueue& operator=(const FileStatusQueue&) = delete;

    // Appends a change. With `want_result` the ticket returned tells Flush
    // whose outcome to return; otherwise it is kNoTicket.
    Ticket Stage(FileStatusInfo change, int tag, bool want_result = false);
    // Returns once every change staged before the call is written. 0, or -1
    // when the change of `ticket` was not written.
    int Flush(Ticket ticket = kNoTicket);

private:
    struct Entry {
        FileStatusInfo change;
        int tag;
        Ticket ticket;
    };

    void WriteLocked(std::vector<Entry>& batch);

    FileStatusStore& store_;
    FailureReport report_;

    std::mutex staged_mutex_;  // guards staged_ and next_ticket_
    std::vector<Entry> staged_;
    Ticket next_ticket_ = kNoTicket + 1;

    std::mutex write_mutex_;  // held while one batch is taken and written
    std::unordered_set<Ticket> failed_tickets_;  // guarded by write_mutex_
};
