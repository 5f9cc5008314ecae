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
//
// A change nobody waits for is posted instead: a writer thread of the queue
// (started by the first post) writes it a moment later together with
// whatever else is staged by then, so a worker's outcome costs it no
// transaction. Posted changes keep their place in the staging order.
#pragma once

#include "FileStatusStore.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

class FileStatusQueue {
public:
    using Ticket = uint64_t;
    static constexpr Ticket kNoTicket = 0;
    // Told about every change that a flush could not write, with the tag it
    // was staged with; called with the write lock held.
    using FailureReport = std::function<void(const FileStatusInfo& change, int tag)>;

    // How long the writer lets posted changes gather before it writes them.
    static constexpr int kPostWindowMs = 20;

    FileStatusQueue(FileStatusStore& store, FailureReport report);
    // Writes what is still staged.
    ~FileStatusQueue();
    FileStatusQueue(const FileStatusQueue&) = delete;
    FileStatusQueue& operator=(const FileStatusQueue&) = delete;

    // Appends a change. With `want_result` the ticket returned tells Flush
    // whose outcome to return; otherwise it is kNoTicket.
    Ticket Stage(FileStatusInfo change, int tag, bool want_result = false);
    // Returns once every change staged before the call is written. 0, or -1
    // when the change of `ticket` was not written.
    int Flush(Ticket ticket = kNoTicket);
    // Stages a change that the writer thread writes within about
    // kPostWindowMs; a failure reaches only the failure report.
    void Post(FileStatusInfo change, int tag);

private:
    struct Entry {
        FileStatusInfo change;
        int tag;
        Ticket ticket;
    };

    void WriteLocked(std::vector<Entry>& batch);
    void RunWriter();
    void StopWriter();

    FileStatusStore& store_;
    FailureReport report_;

    std::mutex staged_mutex_;  // guards staged_ and next_ticket_
    std::vector<Entry> staged_;
    Ticket next_ticket_ = kNoTicket + 1;

    // The writer of posted changes; guarded by staged_mutex_.
    std::thread writer_;
    bool posted_ = false;
    bool stopping_ = false;
    std::condition_variable post_wake_;

    std::mutex write_mutex_;  // held while one batch is taken and written
    std::unordered_set<Ticket> failed_tickets_;  // guarded by write_mutex_
};
