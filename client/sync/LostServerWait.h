// How long the syncer and a worker wait before they try a server they
// cannot reach again: the short wait first, doubled after each failure up
// to the long wait, so that a server back after a minute is found within
// seconds while one down for hours is not asked every few seconds.
#pragma once

#include <atomic>

class LostServerWait {
public:
    LostServerWait(int first_ms, int last_ms);

    // The wait before the next try; each call doubles the one after. From
    // the loop that owns it.
    int Next();
    // Starts again from the short wait: the server answered, or the user
    // asked to go on. Safe from any thread.
    void Reset() { reset_asked_.store(true, std::memory_order_release); }

private:
    const int first_ms_;
    const int last_ms_;
    int next_ms_;
    std::atomic<bool> reset_asked_{false};
};
