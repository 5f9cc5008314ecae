// One direction of a relayed TCP connection across a slow link: what is
// read from one socket is written to the other a fixed delay later, in
// order, and the end of the input becomes a half-close of the output at
// the same delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class DelayedPipe {
public:
    using Clock = std::chrono::steady_clock;

    // |from| and |to| stay owned by the caller and open until the pipe is
    // joined. No byte is written before |not_before|. |on_failure| runs on
    // a pipe thread when a socket fails; it should tear the whole
    // connection down (Stop both pipes, shut both sockets down).
    DelayedPipe(int from, int to, Clock::duration delay, Clock::time_point not_before,
                std::function<void()> on_failure);
    ~DelayedPipe();
    DelayedPipe(const DelayedPipe&) = delete;
    DelayedPipe& operator=(const DelayedPipe&) = delete;

    void Start();
    // Wakes both threads to end without delivering what is still held.
    void Stop();
    // Waits for both threads.
    void Join();
    // Both threads are done: the end was delivered or the pipe stopped.
    bool finished() const;

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;
        bool end = false;     // the input ended here
        bool failed = false;  // ...by an error rather than a close
    };

    void ReadLoop();
    void WriteLoop();
    void Push(Chunk chunk);
    // The next chunk once it is due; false when stopped.
    bool PopDue(Chunk& chunk);
    bool WriteAll(const std::vector<char>& bytes);

    const int from_;
    const int to_;
    const Clock::duration delay_;
    const Clock::time_point not_before_;
    const std::function<void()> on_failure_;

    mutable std::mutex mutex_;
    std::condition_variable ready_;  // the writer: a chunk came or the pipe stopped
    std::condition_variable space_;  // the reader: bytes left the queue or the pipe stopped
    std::deque<Chunk> queue_;
    size_t queued_bytes_ = 0;
    bool stopping_ = false;
    int threads_done_ = 0;
    std::thread reader_;
    std::thread writer_;
};
