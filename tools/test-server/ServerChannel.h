// The server's side of a connection: a channel that waits quietly for the
// next request (a client that closes between requests is no error) and
// that a fault can tell to cut the connection after some bytes.
#pragma once

#include "Channel.h"

#include <cstdint>
#include <optional>

class ServerChannel : public Channel {
public:
    using Channel::Channel;

    enum class Wait { kRequest, kClosed, kIdle, kStopped };
    // Waits up to |idle_seconds| for the first byte of the next request.
    Wait WaitForRequest(uint32_t idle_seconds);

    // From now on at most |bytes| more go out, then the socket is shut
    // down; nullopt lifts the limit.
    void SetWriteBudget(std::optional<uint64_t> bytes) { budget_ = bytes; }

protected:
    int WriteFd(const void* data, uint32_t n) override;

private:
    std::optional<uint64_t> budget_;
};
