/*
 * Skips one record's arguments across calls: Start arms it after the header, each Feed passes
 * payload bytes and argument headers as they arrive, and the end marker or an invalid header
 * disarms it.
 */
#include "RecordSkipper.h"

#include "KfsEvent.h"

#include <algorithm>

void RecordSkipper::Start() {
    active_ = true;
    payload_left_ = 0;
}

void RecordSkipper::Cancel() {
    active_ = false;
    payload_left_ = 0;
}

RecordSkipper::Outcome RecordSkipper::Feed(const uint8_t* data, size_t available, size_t& consumed) {
    consumed = 0;
    while (active_) {
        if (payload_left_ > 0) {
            // A payload may span several Feeds and payload_left_ carries the rest: with 100 left
            // and 30 available, 30 pass and 70 remain for the next call.
            const size_t step = std::min(payload_left_, available - consumed);
            payload_left_ -= step;
            consumed += step;
            if (payload_left_ > 0) return Outcome::kNeedMore;
            continue;
        }
        if (available - consumed < kKfsEndMarkerSize) return Outcome::kNeedMore;
        const uint16_t type = KfsLoad16(data + consumed);
        if (type == FSE_ARG_DONE) {
            consumed += kKfsEndMarkerSize;
            Cancel();
            return Outcome::kDone;
        }
        if (available - consumed < kKfsArgHeaderSize) return Outcome::kNeedMore;
        const size_t length = KfsLoad16(data + consumed + 2);
        if (type == 0 || type > FSE_MAX_ARG_TYPE || length > kKfsMaxArgLength) {
            Cancel();
            return Outcome::kInvalid;
        }
        consumed += kKfsArgHeaderSize;
        payload_left_ = length;
    }
    return Outcome::kDone;
}
