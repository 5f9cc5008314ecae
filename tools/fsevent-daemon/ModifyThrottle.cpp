/*
 * Arms one pending report per written file, due one interval after its first unreported write, and
 * hands out the due files in deadline order.
 */
#include "ModifyThrottle.h"

void ModifyThrottle::Modified(const std::string& path, Clock::time_point now) {
    // A later write before the report keeps the first deadline: with a 1000 ms interval, writes at
    // 0 and 500 ms give one report at 1000 ms.
    if (due_.count(path) != 0) return;
    const Clock::time_point deadline = now + interval_;
    due_.emplace(path, deadline);
    order_.emplace_back(path, deadline);
}

void ModifyThrottle::Forget(const std::string& path) { due_.erase(path); }

void ModifyThrottle::TakeDue(Clock::time_point now, std::vector<std::string>& due) {
    while (!order_.empty() && order_.front().second <= now) {
        auto& [path, deadline] = order_.front();
        auto armed = due_.find(path);
        // An entry whose path was forgotten, or re-armed with a later deadline, is stale and only
        // popped.
        if (armed != due_.end() && armed->second == deadline) {
            due.push_back(path);
            due_.erase(armed);
        }
        order_.pop_front();
    }
}

std::optional<ModifyThrottle::Clock::time_point> ModifyThrottle::NextDeadline() const {
    if (order_.empty()) return std::nullopt;
    return order_.front().second;
}
