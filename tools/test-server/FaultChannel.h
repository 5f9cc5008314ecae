// A server channel that can be told to cut the connection after a number
// of bytes: the way tests see a server that dies in the middle of an
// answer.
#pragma once

#include "Channel.h"

#include <cstdint>
#include <optional>

class FaultChannel : public Channel {
public:
    using Channel::Channel;

    // From now on at most |bytes| more go out, then the socket is shut
    // down; nullopt lifts the limit.
    void SetWriteBudget(std::optional<uint64_t> bytes) { budget_ = bytes; }

protected:
    int WriteFd(const void* data, uint32_t n) override;

private:
    std::optional<uint64_t> budget_;
};
