/*
 * Gives a wire reader a far end: a pump thread owns one end of a socket pair, writes the input
 * into it, ends the stream and drops whatever the reader sends back. FuzzChannel opens a Channel
 * on the other end, and RecordWire goes the opposite way, capturing a writer's bytes for seeds.
 */
#include "FuzzPeer.h"

#include "FuzzTarget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr size_t kDrainChunk = 65536;

void MakePair(UniqueFd& a, UniqueFd& b) {
    int fds[2];
    // Aborts instead of returning, so callers always get two open ends; close-on-exec keeps them
    // out of any child process.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) FuzzFail("socketpair: %d", errno);
    a.reset(fds[0]);
    b.reset(fds[1]);
}

}  // namespace

FuzzPeer::FuzzPeer(const uint8_t* data, size_t size) : input_(reinterpret_cast<const char*>(data), size) {
    UniqueFd remote;
    MakePair(local_, remote);
    const int flags = fcntl(remote.get(), F_GETFL, 0);
    // Non-blocking, so a send or recv in the pump returns EAGAIN instead of stalling after poll
    // has reported readiness.
    fcntl(remote.get(), F_SETFL, flags | O_NONBLOCK);
    // Re-owned inside the thread, so the remote end closes only when the pump returns.
    const int fd = remote.release();
    pump_ = std::thread([this, fd] {
        UniqueFd owned(fd);
        Pump(owned.get());
    });
}

FuzzPeer::~FuzzPeer() {
    // Closing the local end lets the pump's recv see end of stream and return. When TakeSocket
    // moved it out, the taker must close it first, or the join never ends.
    local_.reset();
    if (pump_.joinable()) pump_.join();
}

// Writes the input, ends the stream, and drains until the reader's end is
// closed. One thread does both so that neither side can block the other.
void FuzzPeer::Pump(int fd) {
    size_t sent = 0;
    bool ended = false;
    char sink[kDrainChunk];
    for (;;) {
        // An empty input ends the stream on the first pass, before any poll.
        if (!ended && sent == input_.size()) {
            shutdown(fd, SHUT_WR);
            ended = true;
        }
        pollfd entry = {fd, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
        if (poll(&entry, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (!ended && (entry.revents & POLLOUT)) {
            const ssize_t n = send(fd, input_.data() + sent, input_.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input_.size();
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(fd, sink, sizeof(sink), 0);
            // The loop ends only at end of stream or a hard error, that is once the reader's end
            // is closed.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }
}

FuzzChannel::FuzzChannel(const uint8_t* data, size_t size) : peer(data, size) {
    UniqueFd socket = peer.TakeSocket();
    if (channel.Open(socket.get(), false, true) != 0) FuzzFail("cannot open a channel on a socket pair");
    socket.release();
    channel.SetTimeout(kFuzzChannelTimeout);
}

std::string RecordWire(const std::function<int(Channel&)>& write) {
    UniqueFd local, remote;
    MakePair(local, remote);
    std::string recorded;
    std::thread reader([&recorded, fd = remote.get()] {
        char buffer[kDrainChunk];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) recorded.append(buffer, static_cast<size_t>(n));
    });
    Channel channel(Channel::kDefaultCapacity, kFuzzSelectInterval);
    int result = channel.Open(local.get(), false, true);
    if (result == 0) {
        local.release();
        result = write(channel);
        if (result == 0) result = channel.FlushWrite(0);
    }
    channel.Close();
    // When Open failed, the fd is still held here; closing it lets the reader thread see end of
    // file, so the join returns.
    local.reset();
    reader.join();
    if (result != 0) FuzzFail("a seed writer failed (%d)", result);
    return recorded;
}
