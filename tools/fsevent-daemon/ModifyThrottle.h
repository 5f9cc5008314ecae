// Writes through a descriptor kept open: the kernel reports every write,
// and a file may stay open for long. Such a file is reported once per
// interval while it is being written, besides the report at its close.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ModifyThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit ModifyThrottle(std::chrono::milliseconds interval) : interval_(interval) {}

    // A write: the file is reported when the interval from its first
    // unreported write ends.
    void Modified(const std::string& path, Clock::time_point now);
    // Closed, deleted or moved: reported otherwise.
    void Forget(const std::string& path);
    // The files whose interval has ended.
    void TakeDue(Clock::time_point now, std::vector<std::string>& due);
    std::optional<Clock::time_point> NextDeadline() const;

private:
    const std::chrono::milliseconds interval_;
    std::unordered_map<std::string, Clock::time_point> due_;
    // In deadline order (the interval is the same for all); entries whose
    // path was forgotten or re-armed are skipped when they come up.
    std::deque<std::pair<std::string, Clock::time_point>> order_;
};
