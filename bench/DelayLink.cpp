#include "DelayLink.h"

#include "ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Both ends of the relay send at once what the pipes hand them: any
// waiting to gather small writes belongs to the endpoints, not the link.
void SendAtOnce(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

UniqueFd ConnectToLoopback(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result;
    do {
        result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fd.reset();
    return fd;
}

// One-way delays before a new connection's first bytes may arrive.
constexpr int kHandshakeUp = 3;
constexpr int kHandshakeDown = 4;

}  // namespace

// A client's socket, its socket to the target, and a pipe each way.
//
// Across a real link a connection costs its handshake: the client's
// connect returns one round trip after it began, so its first bytes reach
// the target no sooner than 1.5 round trips after, and a target that
// speaks first is heard no sooner than 2. Here both connects return at
// once, so the pipes hold their first bytes until those times.
struct DelayLink::Connection {
    Connection(UniqueFd client_fd, UniqueFd target_fd, DelayedPipe::Clock::duration one_way,
               DelayedPipe::Clock::time_point opened)
        : client(std::move(client_fd)),
          target(std::move(target_fd)),
          up(client.get(), target.get(), one_way, opened + kHandshakeUp * one_way, [this] { Abort(); }),
          down(target.get(), client.get(), one_way, opened + kHandshakeDown * one_way, [this] { Abort(); }) {}

    ~Connection() {
        Abort();
        up.Join();
        down.Join();
    }

    // Wakes every thread of the connection, blocked in a read or a wait.
    void Abort() {
        up.Stop();
        down.Stop();
        shutdown(client.get(), SHUT_RDWR);
        shutdown(target.get(), SHUT_RDWR);
    }

    bool finished() const { return up.finished() && down.finished(); }

    UniqueFd client;
    UniqueFd target;
    DelayedPipe up;
    DelayedPipe down;
};

DelayLink::DelayLink(int target_port, DelayedPipe::Clock::duration one_way)
    : target_port_(target_port), one_way_(one_way) {}

DelayLink::~DelayLink() {
    if (acceptor_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one))
            fprintf(stderr, "delay link: cannot wake its accept loop: %s\n", strerror(errno));
        acceptor_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
}

bool DelayLink::Start() {
    uint32_t bound = 0;
    if (ListenOnLoopback(0, listener_, bound) != 0) {
        fprintf(stderr, "delay link: cannot listen: %s\n", strerror(errno));
        return false;
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_) {
        fprintf(stderr, "delay link: cannot make its eventfd: %s\n", strerror(errno));
        return false;
    }
    port_ = static_cast<int>(bound);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void DelayLink::AcceptLoop() {
    for (;;) {
        pollfd fds[] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "delay link: poll failed: %s\n", strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        const DelayedPipe::Clock::time_point opened = DelayedPipe::Clock::now();
        ReapFinished();
        Relay(std::move(client), opened);
    }
}

void DelayLink::Relay(UniqueFd client, DelayedPipe::Clock::time_point opened) {
    UniqueFd target = ConnectToLoopback(target_port_);
    if (!target) {
        fprintf(stderr, "delay link: cannot reach port %d: %s\n", target_port_, strerror(errno));
        return;  // the client sees its connection closed
    }
    SendAtOnce(client.get());
    SendAtOnce(target.get());
    auto connection = std::make_unique<Connection>(std::move(client), std::move(target), one_way_, opened);
    connection->up.Start();
    connection->down.Start();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(connection));
}

void DelayLink::ReapFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.remove_if([](const std::unique_ptr<Connection>& connection) { return connection->finished(); });
}
