/*
 * Waits for socket readiness against a fixed monotonic deadline, polling in slices of at most
 * kStopCheckMs so the stop flag is checked between slices.
 */
#include "SocketWait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// Longest single poll inside one readiness wait: how soon a raised stop
// flag is noticed.
constexpr int kStopCheckMs = 200;

bool IsSet(const StopFlag* stop) { return stop && stop->load() != 0; }

}  // namespace

int64_t ChannelNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int IntervalMs(const timeval& interval) {
    // Example: 2 s plus 500000 µs gives 2500 ms; any sub-millisecond part is dropped.
    return static_cast<int>(interval.tv_sec * 1000 + interval.tv_usec / 1000);
}

SocketWaitResult WaitSocketReady(int descriptor, short events, const timeval& interval, const StopFlag* stop) {
    // Computed once, so EINTR retries and empty slices do not stretch the total wait.
    const int64_t deadline = ChannelNowMs() + IntervalMs(interval);
    for (;;) {
        const int64_t left = deadline - ChannelNowMs();
        if (left <= 0 || IsSet(stop)) return SocketWaitResult::kTimedOut;
        pollfd entry = {descriptor, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return SocketWaitResult::kFailed;
        }
        if (ready == 0) continue;
        // POLLNVAL means the descriptor is not open; every other revents bit counts as ready.
        if (entry.revents & POLLNVAL) return SocketWaitResult::kNotReady;
        return SocketWaitResult::kReady;
    }
}
