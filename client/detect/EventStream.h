// The detector's side of the event daemon's record stream: a receive
// buffer that a non-blocking socket is drained into, cut into complete
// records that go, in stream order, to a handler.
#pragma once

#include "RecordSkipper.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// What the stream hands its records to.
class RecordHandler {
public:
    virtual ~RecordHandler() = default;
    // One complete record that PrintEvent accepted.
    virtual void HandleRecord(const uint8_t* record, size_t length) = 0;
    // Records were lost (an invalid or oversized record took the buffer
    // with it): only a rescan finds their changes.
    virtual void EventsLost() = 0;
};

class EventStream {
public:
    // 800 KiB: a burst of changes is read in one pass.
    static constexpr int32_t kBufferCapacity = 819200;

    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        uint32_t length = 0;  // bytes held
        int32_t capacity = 0;
    };

    explicit EventStream(RecordHandler& handler) : handler_(handler) {}

    // False when the memory cannot be had.
    bool Allocate(int32_t capacity = kBufferCapacity);
    void Release();
    // Forgets every byte held: a new connection starts a new stream.
    void Reset();

    // Appends what the socket has. -1 when the daemon closed the connection
    // or the read failed.
    int ReadEvent(int fd);
    // Hands over every complete record and keeps the incomplete rest at the
    // start of the buffer. An invalid record empties the buffer; a record
    // that cannot fit is skipped as it arrives. Both report EventsLost.
    int ProcessEvent();

    const Buffer& buffer() const { return buffer_; }

private:
    void StartSkipping();
    void DropAll(uint32_t offset);
    void Compact(uint32_t offset);

    RecordHandler& handler_;
    Buffer buffer_;
    RecordSkipper skipper_;
};
