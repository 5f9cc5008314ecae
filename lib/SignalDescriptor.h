// Signals taken in a poll loop through a descriptor instead of a handler:
// the loop acts on them between two steps of its own, never in the middle
// of one.
#pragma once

#include "UniqueFd.h"

#include <initializer_list>
#include <vector>

class SignalDescriptor {
public:
    // Blocks |signals| for this thread and the ones it starts later (call it
    // before any), and opens the descriptor. False with errno set when it
    // cannot.
    bool Open(std::initializer_list<int> signals);
    // Readable while a signal waits.
    int fd() const { return fd_.get(); }
    // The signals that arrived since the last call.
    std::vector<int> Take();

private:
    UniqueFd fd_;
};
