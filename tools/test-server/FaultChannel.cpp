#include "FaultChannel.h"

#include "ErrorCodes.h"

#include <sys/socket.h>

#include <algorithm>

int FaultChannel::WriteFd(const void* data, uint32_t n) {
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
