// The listening socket on 127.0.0.1 and one thread per accepted
// connection.
#pragma once

#include "Request.h"
#include "UniqueFd.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class Server {
public:
    explicit Server(ServerContext& context) : context_(context) {}
    ~Server();

    // Port 0 lets the system pick; Port() then tells which.
    int Listen(uint32_t port);
    uint32_t Port() const { return port_; }
    // Accepts until the stop flag is raised, then waits for the
    // connections to end.
    void Run();

private:
    void Start(UniqueFd socket);
    void WaitForConnections();

    ServerContext& context_;
    UniqueFd listener_;
    uint32_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t active_ = 0;
};
