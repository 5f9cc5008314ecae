// Bytes handed from one thread to a consumer that runs on a thread of its
// own, in chunks: the feeder goes on while the consumer works (a checksum
// or a signature beside a transfer) and waits only when it is a bounded
// number of chunks ahead, so the memory held stays small.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ChunkPipe {
public:
    // Sees every byte written, in order, on the pipe's thread.
    using Consumer = std::function<void(const uint8_t* data, size_t n)>;

    // Starts the consumer's thread.
    explicit ChunkPipe(Consumer consume);
    // Without Close, what still waits is dropped: the consumer's thread
    // ends after the chunk it is on.
    ~ChunkPipe();
    ChunkPipe(const ChunkPipe&) = delete;
    ChunkPipe& operator=(const ChunkPipe&) = delete;

    void Write(const void* data, size_t n);
    // Hands over the rest and waits until the consumer has seen all of it.
    // Nothing may be written after it.
    void Close();

private:
    using Chunk = std::vector<uint8_t>;

    // Hands the gathered bytes to the consumer's thread.
    void Hand();
    void Consume();
    void Stop(bool drop);

    Consumer consume_;
    Chunk gathering_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> queued_;
    // Emptied chunks come back for reuse: no fresh memory per chunk.
    std::vector<Chunk> spare_;
    bool ending_ = false;
    bool dropping_ = false;
    std::thread consumer_;
};
