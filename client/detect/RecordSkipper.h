// Walks past a record that is larger than the receive buffer, argument by
// argument as its bytes arrive, so that the stream stays in step and the
// records after it are read again.
#pragma once

#include <cstddef>
#include <cstdint>

class RecordSkipper {
public:
    enum class Outcome { kNeedMore, kDone, kInvalid };

    bool Active() const { return active_; }
    // The record's header has been passed; its arguments come next.
    void Start();
    void Cancel();
    // Consumes what it can of `available` bytes and says how many in
    // `consumed`; an argument header cut short is left for the next call.
    Outcome Feed(const uint8_t* data, size_t available, size_t& consumed);

private:
    bool active_ = false;
    // Bytes of the current argument's payload still to pass.
    size_t payload_left_ = 0;
};
