// The far end of a wire reader under test: one end of a socket pair
// delivers the input and then the end of the stream, while everything the
// reader sends back is drained and dropped. The reader runs on a real
// Channel (or takes the socket itself), so the fuzzed path is the one the
// daemon and the test server run.
#pragma once

#include "Channel.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Readiness waits of the channels under test: data is always there or the
// stream has ended, so a wait only ever covers a thread switch.
constexpr timeval kFuzzSelectInterval = {0, 100000};
// Seconds without progress before a channel gives up: never reached
// unless the reader waits for something the peer cannot send.
constexpr uint32_t kFuzzChannelTimeout = 2;

class FuzzPeer {
public:
    FuzzPeer(const uint8_t* data, size_t size);
    // Closes the local end (when still held) and waits for the pump.
    ~FuzzPeer();
    FuzzPeer(const FuzzPeer&) = delete;
    FuzzPeer& operator=(const FuzzPeer&) = delete;

    // The reader's end of the pair, for code that opens its own channel.
    UniqueFd TakeSocket() { return std::move(local_); }

private:
    void Pump(int fd);

    std::string input_;
    UniqueFd local_;
    std::thread pump_;
};

// A Channel on the reader's end, configured as the daemon configures its
// sockets, with short waits.
class FuzzChannel {
public:
    FuzzChannel(const uint8_t* data, size_t size);
    ~FuzzChannel() { channel.Close(); }

    FuzzPeer peer;
    Channel channel{Channel::kDefaultCapacity, kFuzzSelectInterval};
};

// The bytes a writer puts on the wire, for building seeds with the
// project's own writers. |write| returns 0 on success; the flush is ours.
std::string RecordWire(const std::function<int(Channel&)>& write);
