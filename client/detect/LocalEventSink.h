// Where the detector delivers what it learns: local events, rescan
// requests and the vanished-folder error. In the daemon that is the task
// manager; tests record the calls.
#pragma once

#include "Event.h"

#include <string>

class TaskManager;

class LocalEventSink {
public:
    virtual ~LocalEventSink() = default;
    // May convert the event's paths in place; -1 when the event is refused.
    virtual int PushLocalEvent(Event& event) = 0;
    // A rescan of the whole watch folder; `full` fetches back what only the
    // event database knows.
    virtual void IssueRescan(bool full) = 0;
    virtual void SetLastError(int code) = 0;
    // Whether the rename is one the daemon made itself (and announced);
    // each announcement answers once.
    virtual bool TakeOwnRename(const std::string& /*from*/, const std::string& /*to*/) { return false; }
    // `path` (the event's own path) names an entry the daemon cannot sync.
    virtual void ReportUnsupportedName(const Event& /*event*/, const std::string& /*path*/) {}
};

class TaskManagerEventSink : public LocalEventSink {
public:
    explicit TaskManagerEventSink(TaskManager& manager) : manager_(manager) {}
    int PushLocalEvent(Event& event) override;
    void IssueRescan(bool full) override;
    void SetLastError(int code) override;
    bool TakeOwnRename(const std::string& from, const std::string& to) override;
    void ReportUnsupportedName(const Event& event, const std::string& path) override;

private:
    TaskManager& manager_;
};
