/*
 * Passes a byte stream to a consumer function on its own thread in 1 MiB chunks. Write gathers
 * bytes, and Hand queues each full chunk, blocking while 16 are waiting. Consume runs the function
 * outside the lock and returns emptied buffers for reuse. Close delivers the rest and waits for
 * the queue to drain, while the destructor drops what is still queued.
 */
#include "ChunkPipe.h"

#include <algorithm>
#include <utility>

namespace {

// Bytes handed to the consumer at a time.
constexpr size_t kChunkSize = 1 << 20;
// Chunks waiting for the consumer before the feeder waits.
constexpr size_t kMaxQueuedChunks = 16;

}  // namespace

ChunkPipe::ChunkPipe(Consumer consume) : consume_(std::move(consume)) {
    gathering_.reserve(kChunkSize);
    consumer_ = std::thread(&ChunkPipe::Consume, this);
}

ChunkPipe::~ChunkPipe() { Stop(true); }

void ChunkPipe::Write(const void* data, size_t n) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // Copies at most the room left in the gathering chunk: 2.5 MiB written to an empty pipe
        // hands on two chunks and keeps 0.5 MiB.
        const size_t count = std::min(n, kChunkSize - gathering_.size());
        gathering_.insert(gathering_.end(), bytes, bytes + count);
        bytes += count;
        n -= count;
        if (gathering_.size() == kChunkSize) Hand();
    }
}

void ChunkPipe::Close() {
    if (!gathering_.empty()) Hand();
    Stop(false);
}

void ChunkPipe::Hand() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.size() < kMaxQueuedChunks; });
    queued_.push_back(std::move(gathering_));
    // A buffer emptied by the consumer is reused and keeps its reserved capacity.
    if (spare_.empty()) {
        gathering_ = Chunk();
        gathering_.reserve(kChunkSize);
    } else {
        gathering_ = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
}

void ChunkPipe::Consume() {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !queued_.empty() || ending_; });
            // With dropping_ set, the queued chunks are discarded. Otherwise the thread ends only
            // once ending_ is set and the queue is empty.
            if (dropping_ || queued_.empty()) return;
            chunk = std::move(queued_.front());
            queued_.pop_front();
            changed_.notify_all();
        }
        consume_(chunk.data(), chunk.size());
        chunk.clear();
        std::lock_guard<std::mutex> guard(mutex_);
        spare_.push_back(std::move(chunk));
    }
}

void ChunkPipe::Stop(bool drop) {
    // A second Stop, as when Close is followed by the destructor, finds the thread already joined
    // and returns.
    if (!consumer_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ending_ = true;
        dropping_ = drop;
    }
    changed_.notify_all();
    consumer_.join();
}
