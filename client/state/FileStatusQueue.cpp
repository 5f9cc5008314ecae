/*
 * Stage and Post append entries to staged_ under staged_mutex_. Flush swaps the whole vector out
 * under write_mutex_, and WriteLocked hands it to the store in one Apply call, then records failed
 * tickets and calls the failure report. The first Post starts a writer thread. That thread waits
 * for a post, lets kPostWindowMs pass, and then calls Flush like any other caller. The destructor
 * stops the writer before its last flush.
 */
#include "FileStatusQueue.h"

#include <chrono>
#include <utility>

FileStatusQueue::FileStatusQueue(FileStatusStore& store, FailureReport report)
    : store_(store), report_(std::move(report)) {}

FileStatusQueue::~FileStatusQueue() {
    // The writer is joined first, so the final Flush is the only one left running on this object.
    StopWriter();
    Flush();
}

FileStatusQueue::Ticket FileStatusQueue::Stage(FileStatusInfo change, int tag, bool want_result) {
    std::lock_guard<std::mutex> guard(staged_mutex_);
    // Tickets start at 1 because 0 is kNoTicket. A change staged without want_result never enters
    // failed_tickets_.
    const Ticket ticket = want_result ? next_ticket_++ : kNoTicket;
    staged_.push_back(Entry{std::move(change), tag, ticket});
    return ticket;
}

// A ticket's failure is consumed by the first Flush that asks for it, so asking again returns 0.
// The default kNoTicket is never recorded, so a plain Flush returns 0.
int FileStatusQueue::Flush(Ticket ticket) {
    int result = 0;
    bool wrote = false;
    {
        std::lock_guard<std::mutex> write(write_mutex_);
        std::vector<Entry> batch;
        {
            std::lock_guard<std::mutex> guard(staged_mutex_);
            // The swap takes everything staged by every caller so far, leaving staged_ empty for
            // new stages while this batch is written.
            batch.swap(staged_);
        }
        if (!batch.empty()) {
            WriteLocked(batch);
            wrote = true;
        }
        // Written now, by this call or by one that held the lock before it.
        if (failed_tickets_.erase(ticket) != 0) result = -1;
    }
    // The next flush need not wait for this one's housekeeping.
    if (wrote) store_.Settle();
    return result;
}

void FileStatusQueue::WriteLocked(std::vector<Entry>& batch) {
    std::vector<FileStatusInfo> changes;
    changes.reserve(batch.size());
    // The changes are moved out of the entries, so the failure report below reads them from
    // changes, not from batch.
    for (Entry& entry : batch) changes.push_back(std::move(entry.change));
    std::vector<size_t> failed;
    store_.Apply(changes, failed);
    for (size_t index : failed) {
        // A position the store reports outside the batch is ignored.
        if (index >= batch.size()) continue;
        if (batch[index].ticket != kNoTicket) failed_tickets_.insert(batch[index].ticket);
        if (report_) report_(changes[index], batch[index].tag);
    }
}

void FileStatusQueue::Post(FileStatusInfo change, int tag) {
    std::lock_guard<std::mutex> guard(staged_mutex_);
    staged_.push_back(Entry{std::move(change), tag, kNoTicket});
    // The check runs under staged_mutex_, so two first posts cannot both start a thread, and none
    // starts once StopWriter has set stopping_.
    if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { RunWriter(); });
    // While posted_ is set a wake is already pending. Posts made during the window join that batch
    // without another notify.
    if (!posted_) {
        posted_ = true;
        post_wake_.notify_one();
    }
}

void FileStatusQueue::RunWriter() {
    std::unique_lock<std::mutex> guard(staged_mutex_);
    for (;;) {
        post_wake_.wait(guard, [this] { return posted_ || stopping_; });
        if (stopping_) return;
        // Whatever else is posted meanwhile shares the transaction.
        post_wake_.wait_for(guard, std::chrono::milliseconds(kPostWindowMs), [this] { return stopping_; });
        // posted_ is cleared before the lock is dropped. A Post that arrives during the Flush sets
        // it again and starts another round.
        posted_ = false;
        // Flush takes write_mutex_ and then staged_mutex_, so staged_mutex_ must be free here to
        // keep that order.
        guard.unlock();
        Flush();
        guard.lock();
    }
}

void FileStatusQueue::StopWriter() {
    {
        std::lock_guard<std::mutex> guard(staged_mutex_);
        stopping_ = true;
        post_wake_.notify_all();
    }
    // The join happens outside the lock, because the writer needs staged_mutex_ to wake and see
    // stopping_.
    if (writer_.joinable()) writer_.join();
}
