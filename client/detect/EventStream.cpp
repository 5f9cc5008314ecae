/*
 * Holds bytes read from the event daemon's socket in a fixed buffer and cuts them into whole
 * records for the handler. ReadEvent appends until the socket has no more, and ProcessEvent hands
 * on each complete record, then moves any partial tail to the front. A record larger than the
 * whole buffer is passed over by the skipper, and a record the parser rejects empties the buffer;
 * both report lost events.
 */
#include "EventStream.h"

#include "KfsEventParser.h"
#include "Logger.h"
#include "SystemError.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#define LOG_COMPONENT "detector_debug"
#define LOG_UNIT "detector-bsd"

bool EventStream::Allocate(int32_t capacity) {
    // Room for the header at least, so an oversized record can be told.
    if (capacity < static_cast<int32_t>(kKfsMinRecordSize)) return false;
    buffer_.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
    if (!buffer_.data) return false;
    buffer_.capacity = capacity;
    buffer_.length = 0;
    // A skip in progress is cancelled, since the new buffer starts empty.
    skipper_.Cancel();
    return true;
}

void EventStream::Release() {
    buffer_.data.reset();
    buffer_.capacity = 0;
    buffer_.length = 0;
    skipper_.Cancel();
}

void EventStream::Reset() {
    buffer_.length = 0;
    skipper_.Cancel();
}

int EventStream::ReadEvent(int fd) {
    const uint32_t start = buffer_.length;
    const uint32_t capacity = static_cast<uint32_t>(buffer_.capacity);
    if (buffer_.length == capacity) LOG_INFO("buffer full\n");
    // Reading stops at a full buffer, at EAGAIN or at end of input; a buffer already full on entry
    // reads nothing and returns 0, and ProcessEvent must then make room.
    while (buffer_.length < capacity) {
        const ssize_t count = read(fd, buffer_.data.get() + buffer_.length, capacity - buffer_.length);
        if (count > 0) {
            buffer_.length += static_cast<uint32_t>(count);
            if (buffer_.length == capacity) LOG_INFO("buffer full\n");
            continue;
        }
        // Zero bytes mean the daemon closed its end.
        if (count == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        const int err = errno;
        LOG_ERROR("read: %s (%d)\n", SystemErrorText(err).c_str(), err);
        return -1;
    }
    LOG_INFO("read %d bytes\n", static_cast<int>(buffer_.length - start));
    LOG_INFO("buffer size: %d bytes\n", static_cast<int>(buffer_.length));
    return 0;
}

int EventStream::ProcessEvent() {
    uint8_t* const data = buffer_.data.get();
    uint32_t offset = 0;
    for (;;) {
        if (skipper_.Active()) {
            size_t consumed = 0;
            const RecordSkipper::Outcome outcome = skipper_.Feed(data + offset, buffer_.length - offset, consumed);
            offset += static_cast<uint32_t>(consumed);
            if (outcome == RecordSkipper::Outcome::kInvalid) {
                DropAll(offset);
                return 0;
            }
            if (outcome == RecordSkipper::Outcome::kNeedMore) break;
            LOG_NOTE("passed the oversized event record; reading records again\n");
        }
        // A positive result is taken as the length of one whole record, zero as an incomplete
        // record, and a negative one as data that cannot be parsed.
        const int result = offset < buffer_.length ? PrintEvent(data + offset, buffer_.length - offset) : 0;
        if (result < 0) {
            DropAll(offset);
            return 0;
        }
        if (result > 0) {
            handler_.HandleRecord(data + offset, static_cast<size_t>(result));
            offset += static_cast<uint32_t>(result);
            continue;
        }
        if (offset == 0 && buffer_.length == static_cast<uint32_t>(buffer_.capacity)) {
            // The first record fills the whole buffer and is still not
            // whole: waiting would never complete it.
            StartSkipping();
            // The header counts as passed, and the next turn feeds the bytes after it to the
            // skipper.
            offset = kKfsHeaderSize;
            continue;
        }
        break;
    }
    Compact(offset);
    return 0;
}

void EventStream::StartSkipping() {
    LOG_ERROR("event record larger than the %d-byte buffer: skipping it\n", buffer_.capacity);
    handler_.EventsLost();
    skipper_.Start();
}

void EventStream::DropAll(uint32_t offset) {
    // The offset is non-zero when earlier records in this buffer were already handed on.
    if (offset != 0) LOG_CRIT("incorrect parser\n");
    LOG_ERROR("cleanup buffer and drop all events\n");
    buffer_.length = 0;
    skipper_.Cancel();
    handler_.EventsLost();
}

// With 100 bytes held and 60 consumed, the 40 left move to the front, and the next read appends
// after them.
void EventStream::Compact(uint32_t offset) {
    if (offset == 0) return;
    const uint32_t rest = buffer_.length - offset;
    if (rest > 0) memmove(buffer_.data.get(), buffer_.data.get() + offset, rest);
    buffer_.length = rest;
}
