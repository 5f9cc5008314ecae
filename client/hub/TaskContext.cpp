/*
 * Holds the newest server event and the newest local event for a worker's path, how many of each
 * arrived, and a delivery mark. Every method takes mutex_, and Take hands both slots over and
 * resets the rest.
 */
#include "TaskContext.h"

void TaskContext::ResetLocked() {
    delivery_mark_ = false;
    server_slot_.Clear();
    local_slot_.Clear();
    server_count_ = 0;
    local_count_ = 0;
}

void TaskContext::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    ResetLocked();
}

void TaskContext::Deliver(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (event.IsServer()) {
        // Example: two server events arrive; the slot holds the second and server_count_ is 2.
        server_slot_ = event;
        ++server_count_;
    } else {
        local_slot_ = event;
        ++local_count_;
    }
    delivery_mark_ = true;
}

void TaskContext::MarkDelivery() {
    std::lock_guard<std::mutex> guard(mutex_);
    delivery_mark_ = true;
}

TaskContext::Delivered TaskContext::Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    Delivered delivered;
    delivered.server = std::move(server_slot_);
    delivered.local = std::move(local_slot_);
    delivered.serverCount = server_count_;
    delivered.localCount = local_count_;
    ResetLocked();
    return delivered;
}

void TaskContext::Counts(int& server_count, int& local_count) const {
    std::lock_guard<std::mutex> guard(mutex_);
    server_count = server_count_;
    local_count = local_count_;
}

bool TaskContext::HasDelivered() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Looks at the counts only: a mark set by MarkDelivery alone does not count as delivered.
    return server_count_ != 0 || local_count_ != 0;
}

bool TaskContext::DeliveryMark() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivery_mark_;
}
