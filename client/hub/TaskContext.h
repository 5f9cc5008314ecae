// A worker's mailbox. While a worker holds a path, the task manager puts
// newer events for that path here instead of queueing them; the worker takes
// them before it lets the path go. Shared between the manager (any pushing
// thread) and the owning worker, always under the context's own mutex; the
// manager takes its own mutex first when it needs both.
#pragma once

#include "Event.h"

#include <mutex>

class TaskContext {
public:
    // What the mailbox held when it was emptied.
    struct Delivered {
        Event server;  // EV_EMPTY when none arrived
        Event local;
        int serverCount = 0;  // how many arrived; the slot keeps the newest
        int localCount = 0;
    };

    TaskContext() = default;
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    // Empties both slots, zeroes both counts and clears the delivery mark.
    void Reset();
    // Puts the event into the server or the local slot by its origin (a
    // newer event of the same origin overwrites the slot; the count still
    // grows) and sets the delivery mark.
    void Deliver(const Event& event);
    // Sets the delivery mark alone (the manager does so before stopping a
    // worker).
    void MarkDelivery();
    // The worker's side: takes both slots and leaves the mailbox reset.
    Delivered Take();

    void Counts(int& server_count, int& local_count) const;
    bool HasDelivered() const;
    bool DeliveryMark() const;

private:
    void ResetLocked();

    mutable std::mutex mutex_;
    bool delivery_mark_ = false;
    Event server_slot_;
    Event local_slot_;
    int server_count_ = 0;
    int local_count_ = 0;
};
