// One client of the daemon: its registration (process id, path length,
// path), then the records of its tree. Its records are queued and written
// as the socket takes them; a client that does not read (a paused
// detector) loses what exceeds its queue's bound, and is then told with a
// bare FSE_EVENTS_DROPPED record so that it rescans.
#pragma once

#include "RecordFormatter.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class ClientConnection {
public:
    // Registration paths longer than this are refused.
    static constexpr uint32_t kMaxPathLength = 4096;

    enum class ReadOutcome { kWaiting, kRegistered, kClosed };

    ClientConnection(UniqueFd fd, int id, size_t max_pending);

    // Reads what the client sent: its registration, or its end.
    ReadOutcome OnReadable();
    // Queues a record and writes what the socket takes now.
    void Send(const std::string& record);
    // Writes queued records; false when the client is to be closed.
    bool Flush();
    bool WantsWrite() const { return pending_ > 0; }

    int fd() const { return fd_.get(); }
    int id() const { return id_; }
    bool IsRegistered() const { return registered_; }
    const ClientTree& tree() const { return tree_; }
    // The client's folder is gone: nothing more is sent to it.
    bool IsGone() const { return gone_; }
    void MarkGone() { gone_ = true; }

private:
    ReadOutcome Register();
    // Drops every queued record not yet begun and queues one bare
    // FSE_EVENTS_DROPPED in their place.
    void Overflow();
    // Takes `count` sent bytes off the queue.
    void Consume(size_t count);

    UniqueFd fd_;
    const int id_;
    const size_t max_pending_;
    // Registration bytes as they arrive.
    std::string in_;
    bool registered_ = false;
    ClientTree tree_;
    bool gone_ = false;
    bool broken_ = false;
    // Records not yet sent whole; `front_sent_` bytes of the first have
    // gone out. `pending_` counts the bytes still to send.
    std::deque<std::string> out_;
    size_t front_sent_ = 0;
    size_t pending_ = 0;
    // From an overflow until its FSE_EVENTS_DROPPED has gone out: records
    // are dropped, the client rescans anyway.
    bool dropping_ = false;
};
