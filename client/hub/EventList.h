// First-in-first-out queue of events with at most one event per path: a
// newer event for a queued path replaces the queued one in its place.
// Every operation locks the list, so it may be used from any thread.
#pragma once

#include "Event.h"

#include <list>
#include <map>
#include <mutex>
#include <string>

class EventList {
public:
    explicit EventList(int capacity);
    ~EventList();
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    // True when appended; false when it replaced the queued event of its
    // path, which is copied into `replaced`.
    bool Push(const Event& event, Event& replaced);
    bool Push(const Event& event);
    // Head of the queue; -1 (event untouched) when empty.
    int Pop(Event& event);
    // The queued event of `path`; -1 (event untouched) when none.
    int Pop(const std::string& path, Event& event);
    // Whether an event for `path` is queued.
    bool Contains(const std::string& path) const;
    int Size() const;
    bool IsEmpty() const;
    void Clear();

    // Advisory only: pushing never fails.
    int Capacity() const { return capacity_; }

private:
    using Queue = std::list<Event>;

    const int capacity_;
    std::map<std::string, Queue::iterator> index_;
    Queue queue_;
    mutable std::mutex mutex_;
};
