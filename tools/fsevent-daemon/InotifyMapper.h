// Turns the kernel's inotify events on the watched trees into changes in
// the record kinds of the event stream:
//
//   created file 0, created directory 7 (the directory is watched and its
//   entries reported), written and closed 4, written and kept open 4 (once
//   per interval), attributes 2, deleted 1, renamed inside 3 with both
//   paths, moved in 3 from outside, moved out 3 to outside, a watched
//   folder deleted or moved away, a lost queue (bare 999), a directory that
//   cannot be watched (7 with the dropped-events bit).
#pragma once

#include "FsChange.h"
#include "ModifyThrottle.h"
#include "MovePairer.h"
#include "WatchTree.h"

#include <sys/inotify.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class InotifyMapper {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // How long a move-from waits for its move-to.
        std::chrono::milliseconds pair_window{50};
        // How often a file kept open and written is reported.
        std::chrono::milliseconds modify_interval{1000};
        // 0: only the kernel's limit.
        size_t max_watches = 0;
    };

    explicit InotifyMapper(const Settings& settings);

    bool Open();
    int fd() const { return tree_.fd(); }

    // The folders that clients watch; new ones are watched now (their
    // entries are not reported: a client rescans when it registers), and
    // what none of them holds any more is no longer watched.
    void SetRoots(const std::vector<std::string>& roots);
    // Reads what the kernel has, up to a bounded amount per call.
    void ReadEvents(Clock::time_point now);
    // The changes that may go out now, in order.
    std::vector<FsChange> TakeReady(Clock::time_point now);
    // When TakeReady has time-driven work next.
    std::optional<Clock::time_point> NextDeadline() const;
    size_t WatchCount() const { return tree_.size(); }

private:
    void HandleEvent(const inotify_event& event, const std::string& name, Clock::time_point now);
    void HandleSelf(uint32_t mask, const std::string& dir);
    void OnCreate(const std::string& path, bool is_dir);
    void OnMovedTo(uint32_t cookie, const std::string& path, bool is_dir);
    void OnOverflow();
    void PushAll(std::vector<FsChange>& changes);

    WatchTree tree_;
    MovePairer pairer_;
    ModifyThrottle throttle_;
    std::vector<std::string> roots_;
};
