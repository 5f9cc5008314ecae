/*
 * Accepts connections on the loopback listener and runs each in its own detached thread. The
 * accept loop polls with a timeout so it sees the stop flag within kPollMs. active_, guarded by
 * mutex_, counts the running connection threads and caps them at max_connections. Each thread
 * lowers the count and signals idle_ when it ends, so Run and the destructor can wait until all
 * threads are done.
 */
#include "Server.h"

#include "Connection.h"
#include "ListenSocket.h"
#include "Logger.h"
#include "SystemError.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <thread>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "server"

namespace {

// How often the accept loop looks at the stop flag.
constexpr int kPollMs = 200;

}  // namespace

// Detached threads use this object and context_, so the destructor waits for them before the
// members go away.
Server::~Server() { WaitForConnections(); }

int Server::Listen(uint32_t port) {
    if (ListenOnLoopback(port, listener_, port_) != 0) {
        LOG_ERROR("cannot listen on 127.0.0.1:%u: %s\n", port, SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

void Server::Run() {
    while (!context_.stop.load()) {
        pollfd entry = {listener_.get(), POLLIN, 0};
        // On a timeout or a poll error the loop goes back to check the stop flag.
        if (poll(&entry, 1, kPollMs) <= 0) continue;
        UniqueFd socket(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept is skipped; the listener stays open.
        if (!socket.valid()) continue;
        Start(std::move(socket));
    }
    listener_.reset();
    WaitForConnections();
}

void Server::Start(UniqueFd socket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Over the limit, the socket leaves scope here and the client gets no answer. A limit of 0
        // would refuse every connection.
        if (active_ >= context_.options.max_connections) {
            LOG_WARNING("%zu connections already; refusing another\n", active_);
            return;
        }
        ++active_;
    }
    // Answers often leave in several flushes; none may wait for an ack.
    const int on = 1;
    (void)setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The descriptor is released so the thread's UniqueFd owns it. If the thread cannot start,
    // closing takes it back.
    const int fd = socket.release();
    auto body = [this, fd] {
        try {
            ServeConnection(context_, UniqueFd(fd));
        } catch (const std::exception& error) {
            LOG_ERROR("connection ended by an error: %s\n", error.what());
        }
        // The count drops after ServeConnection returns or throws, so a failing connection still
        // frees its slot.
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        idle_.notify_all();
    };
    try {
        std::thread(body).detach();
    } catch (const std::exception& error) {
        LOG_ERROR("cannot start a connection thread: %s\n", error.what());
        UniqueFd closing(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
    }
}

void Server::WaitForConnections() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
}
