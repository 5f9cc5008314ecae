/*
 * Holds changes in one ordered queue. A move-from entry blocks the queue until CompleteMove fills
 * in its destination or its deadline passes. The cookie map finds that entry by a sequence number
 * that stays valid as entries are popped from the front.
 */
#include "MovePairer.h"

#include "PathInfo.h"

void MovePairer::Push(FsChange change) {
    Entry entry;
    entry.change = std::move(change);
    queue_.push_back(std::move(entry));
}

void MovePairer::PushMoveFrom(uint32_t cookie, const std::string& path, bool is_dir, Clock::time_point now) {
    Entry entry;
    entry.change = FsChange::Rename(path, std::string(), GoneInfo(is_dir));
    entry.waiting = true;
    entry.is_dir = is_dir;
    entry.cookie = cookie;
    entry.deadline = now + window_;
    // The new entry's sequence number: with front_sequence_ 10 and three entries queued it is 13,
    // and after two pops CompleteMove finds it at index 13 - 12 = 1.
    waiting_[cookie] = front_sequence_ + queue_.size();
    queue_.push_back(std::move(entry));
}

bool MovePairer::CompleteMove(uint32_t cookie, const std::string& to, const kfs_event_arg_finfo& info,
                              std::string& from) {
    auto found = waiting_.find(cookie);
    if (found == waiting_.end()) return false;
    Entry& entry = queue_[static_cast<size_t>(found->second - front_sequence_)];
    waiting_.erase(found);
    // The entry keeps its place, so the rename goes out where its move-from was seen.
    entry.waiting = false;
    entry.change.new_path = to;
    entry.change.info = info;
    from = entry.change.path;
    return true;
}

void MovePairer::TakeReady(Clock::time_point now, std::vector<FsChange>& out, std::vector<MovedOut>& moved_out) {
    while (!queue_.empty()) {
        Entry& head = queue_.front();
        if (head.waiting) {
            // Everything behind an open window waits too, which keeps the order.
            if (now < head.deadline) return;
            waiting_.erase(head.cookie);
            // The window has closed, so the change goes out with an empty destination, as a move
            // out.
            moved_out.push_back(MovedOut{head.change.path, head.is_dir});
        }
        out.push_back(std::move(head.change));
        queue_.pop_front();
        ++front_sequence_;
    }
}

std::optional<MovePairer::Clock::time_point> MovePairer::NextDeadline() const {
    if (queue_.empty() || !queue_.front().waiting) return std::nullopt;
    return queue_.front().deadline;
}
