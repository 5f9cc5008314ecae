// Keeps changes in order while a move's first half waits for its second.
// The kernel reports a rename as a move-from and a move-to with one cookie,
// usually back to back but not always in one read. A move-from is held
// (and everything after it) until its move-to comes, which makes it a
// rename, or until the pairing window closes, which makes it a move out
// of the watched trees.
#pragma once

#include "FsChange.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class MovePairer {
public:
    using Clock = std::chrono::steady_clock;

    // A move out: the path that left, and whether it was a directory.
    struct MovedOut {
        std::string path;
        bool is_dir = false;
    };

    explicit MovePairer(std::chrono::milliseconds window) : window_(window) {}

    void Push(FsChange change);
    void PushMoveFrom(uint32_t cookie, const std::string& path, bool is_dir, Clock::time_point now);
    // Makes the waiting move-from of `cookie` a rename to `to`; false when
    // none waits (the move came from outside). `from` receives its path.
    bool CompleteMove(uint32_t cookie, const std::string& to, const kfs_event_arg_finfo& info, std::string& from);
    // Appends the changes that may go out, in order; a move-from whose
    // window closed goes as a move out and is also listed in `moved_out`.
    void TakeReady(Clock::time_point now, std::vector<FsChange>& out, std::vector<MovedOut>& moved_out);
    // When the first waiting move-from's window closes.
    std::optional<Clock::time_point> NextDeadline() const;
    bool Empty() const { return queue_.empty(); }

private:
    struct Entry {
        FsChange change;
        bool waiting = false;
        bool is_dir = false;
        uint32_t cookie = 0;
        Clock::time_point deadline;
    };

    const std::chrono::milliseconds window_;
    std::deque<Entry> queue_;
    // Sequence number of queue_.front(); entries are numbered in order.
    uint64_t front_sequence_ = 0;
    // Cookie -> sequence number of its waiting move-from.
    std::unordered_map<uint32_t, uint64_t> waiting_;
};
