/*
 * Forwards each sink call unchanged to the task manager the sink was built with and returns its
 * result; the sink holds only a reference, so that manager must outlive it.
 */
#include "LocalEventSink.h"

#include "TaskManager.h"

int TaskManagerEventSink::PushLocalEvent(Event& event) { return manager_.PushLocalEvent(event); }

void TaskManagerEventSink::IssueRescan(bool full) { manager_.IssueRescan(full); }

void TaskManagerEventSink::SetLastError(int code) { manager_.SetLastError(code); }

void TaskManagerEventSink::ReportUnsupportedName(const Event& event, const std::string& path) {
    manager_.ReportUnsupportedName(event, path);
}

bool TaskManagerEventSink::TakeOwnRename(const std::string& from, const std::string& to) {
    return manager_.TakeOwnRename(from, to);
}
