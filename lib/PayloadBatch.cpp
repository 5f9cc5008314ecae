/*
 * Splits a payload into blocks, lays out send batches with each block's sections ahead of its
 * data, and buffers received blocks for batched file writes. PayloadPlan fixes the count and
 * length of the blocks. PayloadSendBatch uses the plan to size its wire buffer and to fill it
 * batch by batch. PayloadFileBatch is sized from the payload total alone.
 */
#include "PayloadBatch.h"

#include "FdIo.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"

#include <algorithm>

namespace {

// Section 24 (the block number) and the head of section 22 before the data.
constexpr size_t kBlockHeadSize = kProtoSection32Size + kProtoVarHeadSize;

}  // namespace

// For example, 2 blocks plus 100 bytes gives full_ 2, rest_ 100 and count_ 3. Exactly 2 blocks
// gives count_ 3 with kEmptyBlock and 2 with kNone. A size of 0 gives 1 or 0.
PayloadPlan::PayloadPlan(uint64_t size, PayloadTrailer trailer)
    : full_(size / kPayloadBlockSize),
      rest_(static_cast<uint32_t>(size % kPayloadBlockSize)),
      count_(full_ + (rest_ > 0 || trailer == PayloadTrailer::kEmptyBlock ? 1 : 0)) {}

// Every block past the full ones gets rest_; this includes the trailing empty block, which gets 0.
uint32_t PayloadPlan::Length(uint64_t block) const { return block < full_ ? kPayloadBlockSize : rest_; }

// Each slot has room for a block head and full block data, so any block of the plan fits in its
// slot.
PayloadSendBatch::PayloadSendBatch(const PayloadPlan& plan)
    : slots_(static_cast<uint32_t>(std::min<uint64_t>(plan.Count(), kPayloadBlocksPerBatch))),
      wire_(new uint8_t[slots_ * (kBlockHeadSize + kPayloadBlockSize)]) {}

int PayloadSendBatch::Lay(const PayloadPlan& plan, uint64_t first, uint32_t n, iovec* parts, int& part_count) {
    size_ = 0;
    part_count = 0;
    for (uint32_t i = 0; i < n && i < slots_; ++i) {
        const uint32_t length = plan.Length(first + i);
        int stored = ProtoEncodeSection(wire_.get() + size_, ZPROTO_ID_DELTAID, static_cast<uint32_t>(first + i));
        if (stored < 0) return stored;
        size_ += static_cast<uint32_t>(stored);
        stored = ProtoEncodeVarHead(wire_.get() + size_, ZPROTO_ID_DELTADATA, static_cast<uint16_t>(length));
        if (stored < 0) return stored;
        size_ += static_cast<uint32_t>(stored);
        // The data bytes are skipped, not written: the caller must fill each part before sending
        // Wire().
        if (length > 0) parts[part_count++] = iovec{wire_.get() + size_, length};
        size_ += length;
    }
    return 0;
}

// The buffer holds whole blocks, between 1 and kPayloadBlocksPerBatch of them. A total under one
// block still gets one block.
PayloadFileBatch::PayloadFileBatch(int fd, uint64_t total)
    : fd_(fd),
      size_(kPayloadBlockSize *
            static_cast<uint32_t>(std::clamp<uint64_t>(total / kPayloadBlockSize, 1, kPayloadBlocksPerBatch))),
      buffer_(new uint8_t[size_]) {}

bool PayloadFileBatch::Take(uint32_t length) {
    used_ += length;
    // Drains as soon as less than a full block of room is left, so Space() always has a whole
    // block free.
    return used_ + kPayloadBlockSize <= size_ || Drain();
}

bool PayloadFileBatch::Drain() {
    const bool written = WriteAll(fd_, buffer_.get(), used_);
    // used_ is reset whether or not the write succeeded.
    used_ = 0;
    return written;
}
