// Events a worker handed back after a failure worth retrying, each waiting
// out its wait before it is queued again (behind the work queued meanwhile),
// and what each retried path has been through so far. Not locked: the task
// manager's mutex guards it.
#pragma once

#include "Event.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What a path's failed attempts left for the next worker that takes it.
struct RetryState {
    // Failures without progress, towards setting the event aside.
    int attempts = 0;
    // Hand-backs so far: each waits longer than the one before.
    int rounds = 0;
    // The failure last shown to the UI for the path.
    int last_code = 0;
    // A download did not verify: the next one asks for the whole content.
    bool whole_content = false;
};

class DeferredEvents {
public:
    // |event| waits until |due_ms| (a steady clock); its path keeps |state|.
    void Defer(const Event& event, int64_t due_ms, const RetryState& state);
    // Takes out the events due at |now_ms|.
    std::vector<Event> TakeDue(int64_t now_ms);
    // Takes out the waiting event of |path|; false when none waits.
    bool Take(const std::string& path, Event& event);
    // Every waiting event is due at once.
    void MakeAllDue();
    bool IsEmpty() const { return waiting_.empty(); }
    bool IsWaiting(const std::string& path) const { return waiting_.count(path) != 0; }
    // The state a path's hand-backs left; a default one when none.
    RetryState StateOf(const std::string& path) const;
    // An event of the path was done (or set aside): its retries start anew.
    void Forget(const std::string& path) { states_.erase(path); }
    void Clear();

private:
    struct Waiting {
        Event event;
        int64_t due_ms = 0;
    };

    std::map<std::string, Waiting> waiting_;
    std::map<std::string, RetryState> states_;
    // No waiting event is due before this.
    int64_t earliest_due_ms_ = INT64_MAX;
};
