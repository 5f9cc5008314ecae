// Peers for channel and protocol tests: socket pairs, a loopback listener
// on a free port, and a thread that plays the other side.
#pragma once

#include "Channel.h"
#include "UniqueFd.h"

#include <sys/time.h>

#include <functional>
#include <string>
#include <thread>

// Short readiness waits so that failing tests end fast.
constexpr timeval kTestInterval = {0, 50000};

// Two connected stream sockets (unix domain).
void MakeSocketPair(UniqueFd& a, UniqueFd& b);

// A channel on one end of a socket pair and the raw other end.
struct RawPeer {
    explicit RawPeer(uint32_t capacity = Channel::kDefaultCapacity, timeval interval = kTestInterval);
    Channel channel;
    UniqueFd peer;
};

// Two channels on the ends of a socket pair.
struct ChannelPair {
    explicit ChannelPair(uint32_t capacity = Channel::kDefaultCapacity, timeval interval = kTestInterval);
    Channel client;
    Channel server;
};

// A stream socket connected to 127.0.0.1:|port|, or an invalid descriptor.
UniqueFd ConnectLoopback(int port);

// Listens on 127.0.0.1 at |port|, or at a port the system picks.
class LoopbackListener {
public:
    explicit LoopbackListener(int port = 0);
    int port() const { return port_; }
    // The next connection, or an invalid descriptor after |timeout_ms|.
    UniqueFd Accept(int timeout_ms = 5000);

private:
    UniqueFd fd_;
    int port_ = 0;
};

// Listens on a unix socket at |path|.
class UnixListener {
public:
    explicit UnixListener(const std::string& path);
    UniqueFd Accept(int timeout_ms = 5000);

private:
    UniqueFd fd_;
};

// Runs |body| on its own thread; joined when the peer goes away.
class PeerThread {
public:
    explicit PeerThread(std::function<void()> body) : thread_(std::move(body)) {}
    ~PeerThread() {
        if (thread_.joinable()) thread_.join();
    }
    void Join() { thread_.join(); }

private:
    std::thread thread_;
};

// Reads exactly n bytes from a raw descriptor (empty on failure), waiting
// at most |timeout_ms| for each piece.
std::string ReadRaw(int fd, size_t n, int timeout_ms = 5000);
// Everything until the peer closes.
std::string ReadToEnd(int fd, int timeout_ms = 5000);
void WriteRaw(int fd, const std::string& bytes);
// Bytes waiting on |fd| within |timeout_ms| (0 when none arrive).
size_t Available(int fd, int timeout_ms);
// Big-endian bytes of an unsigned value of |width| bytes.
std::string BigEndian(uint64_t value, int width);
// A loopback port nothing listens on at the moment of the call.
int PickFreePort();
