/*
 * Keeps the events in a std::list with a map from path to the event's list node. List iterators
 * stay valid while other nodes are added or removed, so the index never needs rebuilding. Each
 * method holds mutex_ for its whole body.
 */
#include "EventList.h"

#include "Logger.h"

#define LOG_COMPONENT "event_list_debug"
#define LOG_UNIT "event-list"

EventList::EventList(int capacity) : capacity_(capacity) {}

EventList::~EventList() { Clear(); }

bool EventList::Push(const Event& event, Event& replaced) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = index_.find(event.path);
    if (found == index_.end()) {
        queue_.push_back(event);
        // The index points at the node just appended at the back, one entry per path.
        index_.emplace(event.path, std::prev(queue_.end()));
        return true;
    }
    Event& queued = *found->second;
    replaced = queued;
    // Text forms cost allocations; build them only when they are written.
    if (Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG) {
        LOG_DEBUG("old event (%s) replaced by new event (%s)...\n", replaced.toString().c_str(),
                  event.toString().c_str());
    }
    // Overwritten in place: the newer event keeps the older one's position in the order.
    queued = event;
    return false;
}

bool EventList::Push(const Event& event) {
    Event replaced;
    return Push(event, replaced);
}

int EventList::Pop(Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queue_.empty()) return -1;
    event = std::move(queue_.front());
    // The path read from the moved-to event is the queued one's, so the index entry removed is its
    // own.
    index_.erase(event.path);
    queue_.pop_front();
    return 0;
}

int EventList::Pop(const std::string& path, Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = index_.find(path);
    if (found == index_.end()) return -1;
    Queue::iterator position = found->second;
    // The index goes first; position stays valid until its node is erased below.
    index_.erase(found);
    event = std::move(*position);
    queue_.erase(position);
    return 0;
}

bool EventList::Contains(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return index_.count(path) != 0;
}

int EventList::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(queue_.size());
}

bool EventList::IsEmpty() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.empty();
}

void EventList::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    index_.clear();
    queue_.clear();
}
