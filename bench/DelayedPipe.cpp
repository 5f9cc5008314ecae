#include "DelayedPipe.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// One read takes what is there, up to this much: the relay never waits to
// fill a buffer, so it adds no batching of its own.
constexpr size_t kReadSize = 64 * 1024;
// Bytes held back at most; the reader then waits, and TCP's own flow
// control slows the sender. At 10 ms one way this still carries 800 MiB/s.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
constexpr int kThreads = 2;

}  // namespace

DelayedPipe::DelayedPipe(int from, int to, Clock::duration delay, Clock::time_point not_before,
                         std::function<void()> on_failure)
    : from_(from), to_(to), delay_(delay), not_before_(not_before), on_failure_(std::move(on_failure)) {}

DelayedPipe::~DelayedPipe() {
    Stop();
    Join();
}

void DelayedPipe::Start() {
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
}

void DelayedPipe::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    space_.notify_all();
}

void DelayedPipe::Join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
}

bool DelayedPipe::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_done_ == kThreads;
}

void DelayedPipe::ReadLoop() {
    std::vector<char> buffer(kReadSize);
    for (;;) {
        const ssize_t got = recv(from_, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        Chunk chunk;
        chunk.due = std::max(Clock::now() + delay_, not_before_);
        if (got <= 0) {
            chunk.end = true;
            chunk.failed = got < 0;
            Push(std::move(chunk));
            break;
        }
        chunk.bytes.assign(buffer.data(), buffer.data() + got);
        Push(std::move(chunk));
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [this] { return stopping_ || queued_bytes_ < kMaxQueuedBytes; });
        if (stopping_) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++threads_done_;
}

void DelayedPipe::Push(Chunk chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_bytes_ += chunk.bytes.size();
    queue_.push_back(std::move(chunk));
    ready_.notify_one();
}

bool DelayedPipe::PopDue(Chunk& chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return false;
    // Due times only grow along the queue, so the front is always due first.
    const Clock::time_point due = queue_.front().due;
    if (ready_.wait_until(lock, due, [this] { return stopping_; })) return false;
    chunk = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= chunk.bytes.size();
    space_.notify_one();
    return true;
}

bool DelayedPipe::WriteAll(const std::vector<char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(to_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void DelayedPipe::WriteLoop() {
    Chunk chunk;
    bool failed = false;
    while (PopDue(chunk)) {
        if (!chunk.end) {
            if (WriteAll(chunk.bytes)) continue;
            failed = true;
            break;
        }
        failed = chunk.failed;
        // The sender's half-close, passed on: the other direction stays open.
        if (!failed) shutdown(to_, SHUT_WR);
        break;
    }
    if (failed) on_failure_();
    std::lock_guard<std::mutex> lock(mutex_);
    ++threads_done_;
}
