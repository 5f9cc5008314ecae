/*
 * Keeps one waiting event per path in a map with its due time, and a separate map of retry state
 * per path that outlives the event's wait; earliest_due_ms_ lets TakeDue return at once while
 * nothing can be due yet.
 */
#include "DeferredEvents.h"

#include <algorithm>

void DeferredEvents::Defer(const Event& event, int64_t due_ms, const RetryState& state) {
    // A second Defer for the same path replaces its event and due time.
    waiting_[event.path] = Waiting{event, due_ms};
    states_[event.path] = state;
    earliest_due_ms_ = std::min(earliest_due_ms_, due_ms);
}

std::vector<Event> DeferredEvents::TakeDue(int64_t now_ms) {
    std::vector<Event> due;
    // Example: dues of 100 and 300 with now at 200 return the first event and leave
    // earliest_due_ms_ at 300.
    if (now_ms < earliest_due_ms_) return due;
    earliest_due_ms_ = INT64_MAX;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.due_ms <= now_ms) {
            due.push_back(std::move(it->second.event));
            it = waiting_.erase(it);
        } else {
            earliest_due_ms_ = std::min(earliest_due_ms_, it->second.due_ms);
            ++it;
        }
    }
    return due;
}

bool DeferredEvents::Take(const std::string& path, Event& event) {
    auto found = waiting_.find(path);
    if (found == waiting_.end()) return false;
    event = std::move(found->second.event);
    waiting_.erase(found);
    return true;
}

void DeferredEvents::MakeAllDue() {
    for (auto& entry : waiting_) entry.second.due_ms = 0;
    // An empty set keeps INT64_MAX, so TakeDue keeps returning early.
    if (!waiting_.empty()) earliest_due_ms_ = 0;
}

RetryState DeferredEvents::StateOf(const std::string& path) const {
    auto found = states_.find(path);
    return found == states_.end() ? RetryState() : found->second;
}

void DeferredEvents::Clear() {
    waiting_.clear();
    states_.clear();
    earliest_due_ms_ = INT64_MAX;
}
