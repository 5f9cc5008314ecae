// A slow link for benchmarks: a TCP relay on 127.0.0.1 that forwards each
// connection to a target port on 127.0.0.1, every byte held back by a
// fixed one-way delay in each direction (a round trip is twice that).
// Order and half-closes pass through; a failed socket tears its whole
// connection down; a new connection's first bytes wait as long as its
// handshake would take across the link. What it cannot model: TCP's
// acknowledgements are not delayed (the relay's own kernel answers them),
// and the bandwidth is not limited beyond the bytes it holds.
#pragma once

#include "DelayedPipe.h"
#include "UniqueFd.h"

#include <list>
#include <memory>
#include <mutex>
#include <thread>

class DelayLink {
public:
    DelayLink(int target_port, DelayedPipe::Clock::duration one_way);
    // Stops accepting, tears every connection down and waits for it.
    ~DelayLink();
    DelayLink(const DelayLink&) = delete;
    DelayLink& operator=(const DelayLink&) = delete;

    // Listens on 127.0.0.1 at a port the system picks; false (with a
    // message) when it cannot.
    bool Start();
    int port() const { return port_; }

private:
    struct Connection;

    void AcceptLoop();
    void Relay(UniqueFd client, DelayedPipe::Clock::time_point opened);
    // Joins and drops the connections that ended, so a long run does not
    // keep their threads.
    void ReapFinished();

    const int target_port_;
    const DelayedPipe::Clock::duration one_way_;
    UniqueFd listener_;
    UniqueFd wake_;  // an eventfd that ends the accept loop
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};
