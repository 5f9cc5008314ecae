#include "ServerChannel.h"

#include "ErrorCodes.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// How often a wait looks at the stop flag.
constexpr int kStopCheckMs = 200;
constexpr int64_t kMsPerSecond = 1000;

}  // namespace

ServerChannel::Wait ServerChannel::WaitForRequest(uint32_t idle_seconds) {
    if (BufferedReadGet() > 0) return Wait::kRequest;
    const int64_t deadline = ChannelNowMs() + static_cast<int64_t>(idle_seconds) * kMsPerSecond;
    for (;;) {
        if (IsStopRequested()) return Wait::kStopped;
        const int64_t left = deadline - ChannelNowMs();
        if (left <= 0) return Wait::kIdle;
        pollfd entry = {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
        if (ready < 0 && errno != EINTR) return Wait::kClosed;
        if (ready <= 0) continue;
        uint8_t byte;
        const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) return Wait::kRequest;
        if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Wait::kClosed;
    }
}

int ServerChannel::WriteFd(const void* data, uint32_t n) {
    if (!budget_) return Channel::WriteFd(data, n);
    if (*budget_ > 0) {
        const uint32_t allowed = static_cast<uint32_t>(std::min<uint64_t>(n, *budget_));
        const int sent = Channel::WriteFd(data, allowed);
        if (sent <= 0) return sent;
        *budget_ -= static_cast<uint64_t>(sent);
        if (*budget_ > 0 || static_cast<uint32_t>(sent) == n) return sent;
    }
    // The budget is spent with bytes still to go: the peer sees the
    // connection end here.
    shutdown(fd, SHUT_RDWR);
    return -SYNC_ERR_IO;
}
