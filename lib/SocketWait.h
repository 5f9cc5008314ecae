// One bounded readiness wait on a socket, cut into short polls so that a
// raised stop flag ends it early. Shared by the channels and the TLS
// session routines, which all wait in slices of the channel's interval.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

// Set non-zero by another thread to make a channel's reads and flushes
// return -1 before their next wait.
using StopFlag = std::atomic<int32_t>;

enum class SocketWaitResult { kReady, kTimedOut, kNotReady, kFailed };

// Waits up to |interval| for |events| (poll bits) on |descriptor|. A raised
// stop flag ends the wait as a time-out; the caller then sees the flag.
// Hang-up and error states count as ready: the next receive or send
// reports them.
SocketWaitResult WaitSocketReady(int descriptor, short events, const timeval& interval, const StopFlag* stop);

// Milliseconds of a monotonic clock, for progress deadlines.
int64_t ChannelNowMs();
int IntervalMs(const timeval& interval);
