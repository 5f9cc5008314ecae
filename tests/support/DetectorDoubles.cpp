/*
 * Implements the recording sink: each detector callback becomes a Call appended under one mutex,
 * and each append wakes waiters on a condition variable. Readers such as Pushed, Rescans and
 * Errors work on a copy taken by Calls, while WaitFor and its two helpers block until the recorded
 * list meets a predicate or the timeout ends. Own renames live in a separate list that tests fill
 * with AnnounceOwnRename before the detector asks about them.
 */
#include "DetectorDoubles.h"

#include <chrono>

// Always returns 0, so the detector sees every push as accepted.
int RecordingEventSink::PushLocalEvent(Event& event) {
    Call call;
    call.kind = Call::kPush;
    call.event = event;
    Record(call);
    return 0;
}

void RecordingEventSink::IssueRescan(bool full) {
    Call call;
    call.kind = Call::kRescan;
    call.full = full;
    Record(call);
}

void RecordingEventSink::SetLastError(int code) {
    Call call;
    call.kind = Call::kError;
    call.code = code;
    Record(call);
}

// Removes only the first matching pair, so a rename announced twice answers true twice and then
// false.
bool RecordingEventSink::TakeOwnRename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = own_renames_.begin(); it != own_renames_.end(); ++it) {
        if (it->first == from && it->second == to) {
            own_renames_.erase(it);
            return true;
        }
    }
    return false;
}

void RecordingEventSink::ReportUnsupportedName(const Event& event, const std::string&) {
    Call call;
    call.kind = Call::kUnsupported;
    call.event = event;
    Record(call);
}

void RecordingEventSink::AnnounceOwnRename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(mutex_);
    own_renames_.emplace_back(from, to);
}

// The lock is released before notify_all so woken waiters can take it at once; every recorded call
// wakes every waiter, and each rechecks its own predicate.
void RecordingEventSink::Record(Call call) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
}

std::vector<RecordingEventSink::Call> RecordingEventSink::Calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

std::vector<Event> RecordingEventSink::Pushed() const {
    std::vector<Event> events;
    for (const Call& call : Calls()) {
        if (call.kind == Call::kPush) events.push_back(call.event);
    }
    return events;
}

int RecordingEventSink::Rescans() const {
    int count = 0;
    for (const Call& call : Calls()) count += call.kind == Call::kRescan;
    return count;
}

std::vector<int> RecordingEventSink::Errors() const {
    std::vector<int> codes;
    for (const Call& call : Calls()) {
        if (call.kind == Call::kError) codes.push_back(call.code);
    }
    return codes;
}

// Only the call list is emptied; announced own renames not yet taken stay.
void RecordingEventSink::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
}

// wait_for with a predicate checks done before sleeping, so calls already recorded count; on
// timeout it returns the predicate's last result.
bool RecordingEventSink::WaitFor(const std::function<bool(const std::vector<Call>&)>& done, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(calls_); });
}

// Matches on kind, type and path only; flags and new_path are not looked at.
bool RecordingEventSink::WaitForPush(int32_t type, const std::string& path, int timeout_ms) const {
    return WaitFor(
        [&](const std::vector<Call>& calls) {
            for (const Call& call : calls) {
                if (call.kind == Call::kPush && call.event.type == type && call.event.path == path) return true;
            }
            return false;
        },
        timeout_ms);
}

// At least count, so extra rescans still satisfy it: count 2 with three recorded returns true.
bool RecordingEventSink::WaitForRescans(int count, int timeout_ms) const {
    return WaitFor(
        [&](const std::vector<Call>& calls) {
            int seen = 0;
            for (const Call& call : calls) seen += call.kind == Call::kRescan;
            return seen >= count;
        },
        timeout_ms);
}

// Flags are joined with commas and the trailing one cut off, so dir and rescan give "dir,rescan";
// with no flags no space is added. Only these three flags are shown.
std::string Describe(const Event& event) {
    std::string text = std::string(EventTypeName(event.type)) + " " + event.path;
    if (!event.new_path.empty()) text += " -> " + event.new_path;
    std::string flags;
    if (event.flags & EV_FLAG_DIR) flags += "dir,";
    if (event.flags & EV_FLAG_EXPAND) flags += "expand,";
    if (event.flags & EV_FLAG_RESCAN) flags += "rescan,";
    if (!flags.empty()) text += " " + flags.substr(0, flags.size() - 1);
    return text;
}

std::vector<std::string> Describe(const std::vector<Event>& events) {
    std::vector<std::string> texts;
    for (const Event& event : events) texts.push_back(Describe(event));
    return texts;
}
