// What detector tests hand the detector instead of a task manager: a sink
// that records every push, rescan request and error report, in order, and
// lets a test wait for them.
#pragma once

#include "Event.h"
#include "LocalEventSink.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RecordingEventSink : public LocalEventSink {
public:
    // One call, as the detector made it.
    struct Call {
        enum Kind { kPush, kRescan, kError, kUnsupported } kind = kPush;
        Event event;       // kPush, kUnsupported
        bool full = false; // kRescan
        int code = 0;      // kError
    };

    int PushLocalEvent(Event& event) override;
    void IssueRescan(bool full) override;
    void SetLastError(int code) override;
    bool TakeOwnRename(const std::string& from, const std::string& to) override;
    void ReportUnsupportedName(const Event& event, const std::string& path) override;

    // TakeOwnRename answers true once for this rename.
    void AnnounceOwnRename(const std::string& from, const std::string& to);
    std::vector<Call> Calls() const;
    std::vector<Event> Pushed() const;
    int Rescans() const;
    std::vector<int> Errors() const;
    void Clear();
    // Waits until the calls so far satisfy `done`.
    bool WaitFor(const std::function<bool(const std::vector<Call>&)>& done, int timeout_ms = 5000) const;
    // Waits for a pushed event of `type` for `path`.
    bool WaitForPush(int32_t type, const std::string& path, int timeout_ms = 5000) const;
    bool WaitForRescans(int count, int timeout_ms = 5000) const;

private:
    void Record(Call call);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::string>> own_renames_;
};

// "EV_ADD /a.txt dir,expand": a pushed event in a form tables compare.
std::string Describe(const Event& event);
std::vector<std::string> Describe(const std::vector<Event>& events);
