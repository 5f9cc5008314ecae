/*
 * The server's end of a connection. Admit chooses TLS or plain: it peeks for the TLS request
 * packet only when both a certificate and a key are set, and tls_ then routes every read and write
 * to SSLChannel or the plain Channel. WaitForRequest polls in short steps so the stop flag is
 * seen. It peeks instead of reading, so the first byte of the request stays for the normal reader.
 * WriteFd enforces the write budget set by faults and shuts the socket down once the budget runs
 * out with bytes still to send.
 */
#include "ServerChannel.h"

#include "ErrorCodes.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// How often a wait looks at the stop flag.
constexpr int kStopCheckMs = 200;
constexpr int64_t kMsPerSecond = 1000;

}  // namespace

ServerChannel::ServerChannel(const std::string& certificate_path, const std::string& key_path)
    : SSLChannel(kDefaultCapacity, certificate_path, key_path),
      tls_offered_(!certificate_path.empty() && !key_path.empty()) {}

ServerChannel::Admission ServerChannel::Admit(UniqueFd socket, uint32_t timeout_seconds) {
    if (tls_offered_) {
        const SSLRequestWait first =
            PeekSSLRequest(socket.get(), static_cast<int>(timeout_seconds * kMsPerSecond), stop_flag);
        if (first == SSLRequestWait::kPacket) {
            uint8_t packet[kSSLRequestSize];
            // The packet is consumed before the handshake starts; a short read fails the admission
            // instead of waiting.
            if (recv(socket.get(), packet, sizeof(packet), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(packet)))
                return Admission::kFailed;
            SetTimeout(timeout_seconds);
            // The server role closes the socket itself when it fails.
            if (SSLChannel::Open(socket.release(), false, true) != 0) return Admission::kFailed;
            tls_ = true;
            return Admission::kTls;
        }
        // kOther means the client opened with something else, so the connection goes on as plain.
        // A timeout, stop or close fails it.
        if (first != SSLRequestWait::kOther) return Admission::kFailed;
    }
    // The socket is released only after Open succeeds, so on failure the UniqueFd closes it, as
    // kFailed promises.
    if (Channel::Open(socket.get(), false, true) != 0) return Admission::kFailed;
    socket.release();
    return Admission::kPlain;
}

bool ServerChannel::HasInput() {
    if (!tls_) {
        uint8_t byte;
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return SSL_pending(SessionGet()) > 0;
}

ServerChannel::Wait ServerChannel::WaitForRequest(uint32_t idle_seconds) {
    // Bytes already buffered, or TLS data already decrypted, can leave the socket empty; poll
    // would miss them, so they count as a request at once.
    if (BufferedReadGet() > 0 || (tls_ && HasInput())) return Wait::kRequest;
    const int64_t deadline = ChannelNowMs() + static_cast<int64_t>(idle_seconds) * kMsPerSecond;
    for (;;) {
        if (IsStopRequested()) return Wait::kStopped;
        const int64_t left = deadline - ChannelNowMs();
        if (left <= 0) return Wait::kIdle;
        pollfd entry = {fd, POLLIN, 0};
        // Each poll lasts at most kStopCheckMs: with 1200 ms left it waits 200.
        const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
        // An interrupted poll is retried; other poll errors end the wait.
        if (ready < 0 && errno != EINTR) return Wait::kClosed;
        if (ready <= 0) continue;
        if (tls_) {
            // A readable socket may hold only part of a record, or the
            // client's close notice.
            uint8_t byte;
            const int peeked = SSL_peek(SessionGet(), &byte, 1);
            if (peeked > 0) return Wait::kRequest;
            const int error = SSL_get_error(SessionGet(), peeked);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            return Wait::kClosed;
        }
        uint8_t byte;
        const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) return Wait::kRequest;
        // A peek of 0 is the client's orderly close between requests.
        if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Wait::kClosed;
    }
}

int ServerChannel::ReadFd(void* buffer, uint32_t n) {
    return tls_ ? SSLChannel::ReadFd(buffer, n) : Channel::ReadFd(buffer, n);
}

int ServerChannel::RawWrite(const void* data, uint32_t n) {
    return tls_ ? SSLChannel::WriteFd(data, n) : Channel::WriteFd(data, n);
}

int ServerChannel::WriteFd(const void* data, uint32_t n) {
    // With no budget, writes pass straight through.
    if (!budget_) return RawWrite(data, n);
    if (*budget_ > 0) {
        // With a budget of 10 and 25 bytes to write, 10 are sent, the budget reaches 0 with bytes
        // left, and the socket is shut down. With exactly 10 to write, the write succeeds and the
        // next write shuts down.
        const uint32_t allowed = static_cast<uint32_t>(std::min<uint64_t>(n, *budget_));
        const int sent = RawWrite(data, allowed);
        // A failed raw write is passed on unchanged and leaves the budget as it was.
        if (sent <= 0) return sent;
        *budget_ -= static_cast<uint64_t>(sent);
        if (*budget_ > 0 || static_cast<uint32_t>(sent) == n) return sent;
    }
    // The budget is spent with bytes still to go: the peer sees the
    // connection end here.
    shutdown(fd, SHUT_RDWR);
    return -SYNC_ERR_IO;
}
