// The blocks of a file payload gathered in batches: a send or a file write
// of many blocks costs little more than one of a single block. The sender
// lays a batch out as it goes on the wire, each block's sections before
// its data, and sends it straight from there; the receiver gathers the
// data of the blocks it takes for one file write.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

// Blocks per send and per file write.
constexpr uint32_t kPayloadBlocksPerBatch = 16;

// Whether a payload whose size is a non-zero multiple of the block size
// ends with one empty block: the client's sender adds it (the server
// expects it), the server's sender does not (the client stops at the size).
enum class PayloadTrailer { kEmptyBlock, kNone };

// The blocks of a payload of |size| bytes: full ones, then the rest, which
// is empty only when the trailer asks for it.
class PayloadPlan {
public:
    PayloadPlan(uint64_t size, PayloadTrailer trailer);
    uint64_t Count() const { return count_; }
    uint32_t Length(uint64_t block) const;

private:
    uint64_t full_;
    uint32_t rest_;
    uint64_t count_;
};

// Room for one batch of blocks laid out as they go on the wire.
class PayloadSendBatch {
public:
    explicit PayloadSendBatch(const PayloadPlan& plan);
    uint32_t Slots() const { return slots_; }
    // Lays out blocks |first| to |first| + |n| - 1 (n at most Slots())
    // with their sections, and gives where their data goes: |parts| has
    // room for Slots() entries; empty blocks get none. 0 or -5.
    int Lay(const PayloadPlan& plan, uint64_t first, uint32_t n, iovec* parts, int& part_count);
    const uint8_t* Wire() const { return wire_.get(); }
    uint32_t WireSize() const { return size_; }

private:
    uint32_t slots_;
    std::unique_ptr<uint8_t[]> wire_;
    uint32_t size_ = 0;
};

// Received blocks gathered for one write to the file at |fd|. What is
// gathered is written when no room for another block is left and when
// the caller drains it, so that a partial file holds every block that
// arrived.
class PayloadFileBatch {
public:
    PayloadFileBatch(int fd, uint64_t total);
    // Where the next block goes; it has room for a whole block.
    uint8_t* Space() { return buffer_.get() + used_; }
    // Takes the |length| bytes just stored at Space(); false when the file
    // cannot be written.
    bool Take(uint32_t length);
    // Writes what is gathered; false when the file cannot be written.
    bool Drain();

private:
    int fd_;
    uint32_t size_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t used_ = 0;
};
