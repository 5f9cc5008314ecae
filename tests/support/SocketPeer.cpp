/*
 * Builds the peers for channel tests on socket pairs and on loopback or unix listeners. Raw reads
 * and writes wait through poll, so a silent peer gives an empty result instead of a hang.
 * Listeners report setup failures as test failures and carry on, so the test later sees an invalid
 * descriptor instead of aborting.
 */
#include "SocketPeer.h"

#include "ListenSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace {

bool WaitReadable(int fd, int timeout_ms) {
    pollfd entry = {fd, POLLIN, 0};
    // True only when poll reports the descriptor readable before the time-out; an error or a
    // time-out gives false.
    return poll(&entry, 1, timeout_ms) > 0;
}

UniqueFd AcceptWithin(int fd, int timeout_ms) {
    if (!WaitReadable(fd, timeout_ms)) return UniqueFd();
    // accept4 with SOCK_CLOEXEC keeps accepted sockets from leaking into programs the test starts.
    return UniqueFd(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace

void MakeSocketPair(UniqueFd& a, UniqueFd& b) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair failed";
    a.reset(fds[0]);
    b.reset(fds[1]);
}

RawPeer::RawPeer(uint32_t capacity, timeval interval) : channel(capacity, interval) {
    UniqueFd mine;
    MakeSocketPair(mine, peer);
    // Only one end goes to the channel; |peer| keeps the other end for raw reads and writes.
    if (channel.Open(mine.release(), false, true) != 0) ADD_FAILURE() << "cannot open channel";
}

ChannelPair::ChannelPair(uint32_t capacity, timeval interval) : client(capacity, interval), server(capacity, interval) {
    UniqueFd a, b;
    MakeSocketPair(a, b);
    if (client.Open(a.release(), false, true) != 0 || server.Open(b.release(), false, true) != 0)
        ADD_FAILURE() << "cannot open channels";
}

UniqueFd ConnectLoopback(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket or connect resets the descriptor, so callers test it for validity.
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) fd.reset();
    return fd;
}

LoopbackListener::LoopbackListener(int port) {
    uint32_t bound = 0;
    if (ListenOnLoopback(static_cast<uint32_t>(port), fd_, bound) != 0) {
        ADD_FAILURE() << "cannot listen on loopback";
        return;
    }
    // With port 0, the bound port is the one the system picked, as read back from
    // ListenOnLoopback.
    port_ = static_cast<int>(bound);
}

UniqueFd LoopbackListener::Accept(int timeout_ms) { return AcceptWithin(fd_.get(), timeout_ms); }

UnixListener::UnixListener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // sun_path needs room for the path and a terminating NUL, so a path exactly its size is
    // refused; the memset supplies the NUL.
    if (path.size() >= sizeof(address.sun_path)) {
        ADD_FAILURE() << "socket path too long for the test";
        return;
    }
    memcpy(address.sun_path, path.data(), path.size());
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_.get(), 8) != 0)
        ADD_FAILURE() << "cannot listen on " << path;
}

UniqueFd UnixListener::Accept(int timeout_ms) { return AcceptWithin(fd_.get(), timeout_ms); }

std::string ReadRaw(int fd, size_t n, int timeout_ms) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        // The time-out applies to each piece, so a peer that trickles data can stretch the whole
        // read beyond timeout_ms. A close or error partway through returns empty and drops the
        // bytes already read.
        if (!WaitReadable(fd, timeout_ms)) return std::string();
        const ssize_t count = recv(fd, out.data() + got, n - got, 0);
        if (count <= 0) return std::string();
        got += static_cast<size_t>(count);
    }
    return out;
}

std::string ReadToEnd(int fd, int timeout_ms) {
    std::string out;
    char buffer[65536];
    // Ends when the peer closes, on an error, or after a quiet period of timeout_ms, and returns
    // all the bytes read in each case.
    while (WaitReadable(fd, timeout_ms)) {
        const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        if (count <= 0) break;
        out.append(buffer, static_cast<size_t>(count));
    }
    return out;
}

void WriteRaw(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            ADD_FAILURE() << "raw write failed";
            return;
        }
        sent += static_cast<size_t>(count);
    }
}

size_t Available(int fd, int timeout_ms) {
    if (!WaitReadable(fd, timeout_ms)) return 0;
    int count = 0;
    // FIONREAD counts only the bytes queued at this moment, which may be just part of what the
    // peer is sending.
    ioctl(fd, FIONREAD, &count);
    return static_cast<size_t>(count);
}

std::string BigEndian(uint64_t value, int width) {
    std::string out;
    // Writes the most significant byte first, so BigEndian(0x0102, 4) gives the bytes 00 00 01 02;
    // bits beyond |width| bytes are dropped.
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

int PickFreePort() {
    // The listener closes on return, so another program may take the port before the caller uses
    // it.
    LoopbackListener listener;
    return listener.port();
}
