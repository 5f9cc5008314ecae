/*
 * Implements both TLS roles over Channel's socket and rings. A client creates the session,
 * connects, writes the plain request packet and then runs the handshake; a server adopts a socket,
 * installs its certificate and key and accepts. Once open, ReadFd and WriteFd move data through
 * the session, each waiting at most once when the library wants the socket, and MarkBroken keeps a
 * session that hit a fatal error from sending a close notice on Close. PeekSSLRequest lets a
 * server tell a request packet from other first bytes without consuming them.
 */
#include "SSLChannel.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "ProtoCommon.h"
#include "SystemError.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

namespace {

// The request packet carries this version whatever the configured one.
constexpr uint8_t kSSLRequestVersion = 40;
// Offsets in the 8-byte packet: bytes 0 to 3 hold the magic, 4 the version and 5 the command; the
// rest stay zero.
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kCommandOffset = 5;

// How often a partly arrived request packet is looked at again.
constexpr useconds_t kPartialPacketPollUs = 20000;

bool IsRetry(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

// A read may need the socket writable and a write may need it readable, so the wait follows the
// library's request rather than the operation.
short EventsFor(int error) { return error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

}  // namespace

std::array<uint8_t, kSSLRequestSize> SSLRequestPacket() {
    std::array<uint8_t, kSSLRequestSize> packet{};
    for (size_t i = 0; i < 4; ++i) packet[kMagicOffset + i] = static_cast<uint8_t>(kProtoMagic >> (24 - 8 * i));
    packet[kVersionOffset] = kSSLRequestVersion;
    packet[kCommandOffset] = SCMD_REQUEST_SSL;
    return packet;
}

bool IsSSLRequestPacket(const uint8_t* bytes) {
    const auto packet = SSLRequestPacket();
    // The version byte is not compared: peers of any version may ask.
    return std::equal(packet.begin(), packet.begin() + kVersionOffset, bytes) &&
           std::equal(packet.begin() + kCommandOffset, packet.end(), bytes + kCommandOffset);
}

SSLRequestWait PeekSSLRequest(int fd, int timeout_ms, const StopFlag* stop) {
    const auto packet = SSLRequestPacket();
    // One deadline covers the whole wait, however many times the loop peeks.
    const int64_t deadline = ChannelNowMs() + timeout_ms;
    const timeval slice = {0, 200000};
    for (;;) {
        uint8_t head[kSSLRequestSize];
        // MSG_PEEK leaves the bytes queued, so whoever reads the socket next still sees them;
        // MSG_DONTWAIT keeps this check from blocking.
        const ssize_t peeked = recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) return SSLRequestWait::kClosed;
        if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return SSLRequestWait::kClosed;
        if (peeked > 0) {
            const size_t n = static_cast<size_t>(peeked);
            if (n == kSSLRequestSize) return IsSSLRequestPacket(head) ? SSLRequestWait::kPacket : SSLRequestWait::kOther;
            // Only the magic can be judged before the whole packet is there.
            const size_t judged = std::min(n, kVersionOffset);
            // Three bytes equal to the magic's first three keep the wait going; a first byte that
            // differs gives kOther at once.
            if (!std::equal(head, head + judged, packet.begin())) return SSLRequestWait::kOther;
        }
        // Checked after each peek, so bytes already present are judged even once the time is up.
        if (ChannelNowMs() >= deadline || (stop && stop->load() != 0)) return SSLRequestWait::kTimedOut;
        // A partial packet keeps the socket readable: wait a slice instead.
        if (peeked > 0) {
            usleep(kPartialPacketPollUs);
        } else {
            // Nothing has arrived yet: wait one 200 ms slice for data; the wait's result is not
            // needed because the loop peeks again.
            WaitSocketReady(fd, POLLIN, slice, stop);
        }
    }
}

// peer_name starts as the trust's server name, which subclasses may overwrite, as
// ProxyTunnelSSLChannel does with the relay's certificate name.
SSLChannel::SSLChannel(uint32_t capacity, const std::string& certificate_path, const std::string& key,
                       const TlsTrust& tls_trust, timeval select_interval)
    : Channel(capacity, select_interval),
      cert_path(certificate_path),
      key_path(key),
      trust(tls_trust),
      peer_name(tls_trust.server_name) {}

// Qualified so that this class's flush and session teardown run while the session still exists,
// before Channel's own destruction.
SSLChannel::~SSLChannel() { SSLChannel::Close(); }

// With no configured name the connect address itself is checked; a configured name wins over any
// address.
std::string SSLChannel::PeerIdentity(const char* address) const { return peer_name.empty() ? address : peer_name; }

int SSLChannel::InitClientSession(const char* address) {
    return InitSSL(ssl, ssl_ctx, SslRole::kClient, trust, PeerIdentity(address));
}

int SSLChannel::ConnectSession() {
    return SSLConnectWithTimeout(ssl.get(), select_interval, timeout, stop_flag);
}

int SSLChannel::WriteSSLRequest() {
    const auto packet = SSLRequestPacket();
    // The qualified call skips this class's TLS WriteFd, so the packet goes onto the socket as
    // plain bytes.
    const int written = Channel::WriteFd(packet.data(), kSSLRequestSize);
    if (written != static_cast<int>(kSSLRequestSize)) {
        LOG_ERROR("WriteSSLRequest: %s\n", GetErrorString(SYNC_ERR_IO));
        return -SYNC_ERR_IO;
    }
    return 0;
}

int SSLChannel::Open(const char* ip, int port, bool flag) {
    if (!ip || port < 0) return -SYNC_ERR_INVALID_ARG;
    // A used session must never carry a new connection.
    if (fd != -1) Close();
    // The identity to check is PeerIdentity(ip), fixed here before any connection exists.
    if (InitClientSession(ip) != 0) {
        LOG_ERROR("Open: init ssl failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    const int connected = Channel::Open(ip, port, flag);
    if (connected != 0) {
        LOG_ERROR("Connect failed\n");
        Close();
        return connected;
    }
    // The packet must precede the handshake on the socket; SSL_set_fd only follows it, so no TLS
    // byte can go out first.
    if (WriteSSLRequest() != 0) {
        Close();
        return -SYNC_ERR_IO;
    }
    if (SSL_set_fd(ssl.get(), fd) != 1) {
        LOG_ERROR("set fd failed\n");
        log_ssl();
        Close();
        return -SYNC_ERR_SYSTEM;
    }
    const int handshake = ConnectSession();
    if (handshake != 0) {
        LOG_ERROR("Failed to SSL connecti to port %d\n", port);
        SSLPeerRefused(ssl.get());
        Close();
        // Only an interruption keeps its code; timeouts and other handshake failures both become
        // -SYNC_ERR_IO.
        return handshake == -SYNC_ERR_INTERRUPTED ? handshake : -SYNC_ERR_IO;
    }
    ClearRead();
    ClearWrite();
    return 0;
}

int SSLChannel::Open(int descriptor, bool flag, bool configure) {
    if (fd != -1) {
        LOG_ERROR("Open: SSLChannel already opened [%d]\n", fd);
        LOG_ERROR("Open: %s\n", GetErrorString(SYNC_ERR_INVALID_ARG));
        return -SYNC_ERR_INVALID_ARG;
    }
    if (descriptor < 0) return -SYNC_ERR_INVALID_ARG;
    // Set before preparing because PrepareServerSession attaches the session to fd, and so that
    // Close on failure also covers the adopted descriptor.
    fd = descriptor;
    open_flag = flag;
    int result = PrepareServerSession(configure);
    if (result == 0) result = AcceptHandshake();
    if (result != 0) {
        LOG_ERROR("Open: SSLHandshake failed (%s)\n", GetErrorString(result));
        Close();
        return result;
    }
    ClearRead();
    ClearWrite();
    LOG_DEBUG("SSLChannel: opening socket %d\n", fd);
    return 0;
}

int SSLChannel::PrepareServerSession(bool configure) {
    // Session setup, certificate, key and socket attachment run in this order:
    // SSL_check_private_key compares the key with the certificate already installed.
    if (InitSSL(ssl, ssl_ctx, SslRole::kServer) != 0) {
        LOG_ERROR("Open: init ssl failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    if (InstallCERT() != 0) {
        LOG_ERROR("Open: init ssl certificate failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    if (InstallPriKey() != 0) {
        LOG_ERROR("Open: init ssl private key failed\n");
        return -SYNC_ERR_SYSTEM;
    }
    if (SSL_set_fd(ssl.get(), fd) != 1) {
        LOG_ERROR("Open: ssl set fd failed\n");
        log_ssl();
        return -SYNC_ERR_SYSTEM;
    }
    if (!configure) return 0;
    if (SetLinger(fd, kLingerSeconds) != 0) {
        LOG_ERROR("Open: SetLinger to socket [%d] failed, %s\n", fd, SystemErrorText(errno).c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (SetNonBlock(fd) != 0) {
        LOG_ERROR("Open: SetNonBlock to socket [%d] failed, %s\n", fd, SystemErrorText(errno).c_str());
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}

int SSLChannel::AcceptHandshake() {
    SSL_set_accept_state(ssl.get());
    // The timeout counts from the last time the socket became ready, not from the start, so a
    // handshake that keeps making progress is never cut off.
    int64_t last_progress = ChannelNowMs();
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl.get());
        if (result == 1) return 0;
        const int error = SSL_get_error(ssl.get(), result);
        if (!IsRetry(error)) {
            LOG_ERROR("SSLHandshake: SSL error code: %d\n", error);
            log_ssl();
            MarkBroken();
            return -SYNC_ERR_IO;
        }
        if (IsStopRequested()) return -SYNC_ERR_INTERRUPTED;
        switch (WaitReady(fd, EventsFor(error))) {
            case WaitResult::kFailed:
                LOG_ERROR("SSLHandshake: select: Error Code: %s (%d)\n", SystemErrorText(errno).c_str(), errno);
                return -SYNC_ERR_SYSTEM;
            case WaitResult::kNotReady:
                LOG_ERROR("SSLHandshake: select returns but fd is not set\n");
                return -SYNC_ERR_SYSTEM;
            case WaitResult::kReady:
                LOG_DEBUG("SSLHandshake: reset timeout\n");
                last_progress = ChannelNowMs();
                break;
            case WaitResult::kTimedOut:
                // With a timeout of 30, each timed-out wait compares the idle time with 30000 ms,
                // and the first wait ending 30 s after the last readiness returns
                // -SYNC_ERR_TIMEOUT.
                if (ChannelNowMs() - last_progress >= static_cast<int64_t>(timeout) * 1000) {
                    LOG_ERROR("SSLHandshake: timed out during connect (%u seconds), abort anyway\n", timeout);
                    return -SYNC_ERR_TIMEOUT;
                }
                break;
        }
    }
}

int SSLChannel::Close() {
    // Nothing to release when neither socket nor session exists, so a Close after a failed Open
    // followed by the destructor's Close does nothing the second time.
    if (fd == -1 && !ssl) return 0;
    if (fd != -1 && w_size > 0 && FlushWrite(0) != 0) {
        LOG_ERROR("FlushWrite: %s\n", GetErrorString(SYNC_ERR_IO));
        // Nothing may be written once the session is gone.
        ClearRead();
        ClearWrite();
    }
    // The session is freed before Channel::Close so its shutdown still has the socket to write on.
    DeinitSSL(ssl, ssl_ctx, select_interval);
    return Channel::Close();
}

void SSLChannel::MarkBroken() {
    // Quiet shutdown makes the later shutdown skip the close notice, so a broken connection is not
    // written to again.
    if (ssl) SSL_set_quiet_shutdown(ssl.get(), 1);
}

int SSLChannel::ReadFd(void* buffer, uint32_t n) {
    if (n == 0) {
        LOG_ERROR("ReadFd: request 0\n");
        return -SYNC_ERR_INVALID_ARG;
    }
    if (!ssl) return -SYNC_ERR_IO;
    // Bytes already decrypted are handed out without touching the socket: with 100 pending and n
    // of 4096, exactly 100 are returned.
    const int pending = SSL_pending(ssl.get());
    if (pending > 0) {
        const int count = SSL_read(ssl.get(), buffer, std::min<int>(pending, static_cast<int>(n)));
        if (count < 1) {
            LOG_ERROR("Diagnose: SSL_read failed\n");
            log_ssl();
            MarkBroken();
            return -SYNC_ERR_IO;
        }
        LOG_DEBUG("ReadFd: read %d bytes\n", count);
        return count;
    }
    // Records usually wait already: try first, wait only when none is whole.
    bool waited = false;
    for (;;) {
        ERR_clear_error();
        const int count = SSL_read(ssl.get(), buffer, static_cast<int>(n));
        if (count > 0) {
            LOG_DEBUG("ReadFd: read %d bytes\n", count);
            return count;
        }
        const int error = SSL_get_error(ssl.get(), count);
        // The peer's close notice ends the session; it is reported as an I/O failure, not as zero
        // bytes read.
        if (error == SSL_ERROR_ZERO_RETURN) {
            LOG_ERROR("read: %s\n", "TLS session closed by the peer");
            return -SYNC_ERR_IO;
        }
        if (!IsRetry(error)) {
            LOG_ERROR("Diagnose: SSL_read failed (%d)\n", error);
            log_ssl();
            MarkBroken();
            return -SYNC_ERR_IO;
        }
        // At most one wait per call: a second retry after the socket became ready reports
        // -SYNC_ERR_TIMEOUT and leaves the retry to the caller.
        if (waited) {
            LOG_DEBUG("SSL want read\n");
            return -SYNC_ERR_TIMEOUT;
        }
        switch (WaitReady(fd, EventsFor(error))) {
            case WaitResult::kFailed:
                LOG_ERROR("select: [%d] %s\n", -1, SystemErrorText(errno).c_str());
                return -SYNC_ERR_IO;
            case WaitResult::kTimedOut:
                LOG_DEBUG("select: timeout\n");
                return -SYNC_ERR_TIMEOUT;
            case WaitResult::kNotReady:
                LOG_ERROR("ReadFd: select but fd [%d] not ready\n", fd);
                return -SYNC_ERR_SYSTEM;
            case WaitResult::kReady:
                waited = true;
                break;
        }
    }
}

int SSLChannel::WriteFd(const void* data, uint32_t n) {
    if (!ssl) return -SYNC_ERR_IO;
    bool waited = false;
    for (;;) {
        ERR_clear_error();
        // Reset so that a SYSCALL error with errno still 0 is reported as a closed connection
        // rather than a stale error.
        errno = 0;
        // A retried call repeats the same buffer and length, as OpenSSL requires after WANT_READ
        // or WANT_WRITE.
        const int count = SSL_write(ssl.get(), data, static_cast<int>(n));
        if (count > 0) {
            LOG_DEBUG("WriteFd: write %d bytes\n", count);
            return count;
        }
        const int error = SSL_get_error(ssl.get(), count);
        if (error == SSL_ERROR_SYSCALL) {
            const int err = errno;
            LOG_ERROR("syscall error: n = %u, ssl_ret = %d, errno = %d, err = %s\n", n, count, err,
                      err ? SystemErrorText(err).c_str() : "connection closed");
            log_ssl();
            MarkBroken();
            return -SYNC_ERR_SYSTEM;
        }
        if (!IsRetry(error)) {
            LOG_ERROR("misc error: n = %u, ssl_ret = %d, errno = %d\n", n, count, errno);
            log_ssl();
            MarkBroken();
            return -SYNC_ERR_IO;
        }
        if (waited) {
            LOG_ERROR("SSL want write\n");
            return -SYNC_ERR_TIMEOUT;
        }
        switch (WaitReady(fd, EventsFor(error))) {
            case WaitResult::kFailed:
                LOG_ERROR("select: %s\n", SystemErrorText(errno).c_str());
                return -SYNC_ERR_IO;
            case WaitResult::kTimedOut:
                LOG_DEBUG("select: timeout\n");
                return -SYNC_ERR_TIMEOUT;
            case WaitResult::kNotReady:
                LOG_ERROR("WriteFd: select but fd [%d] not ready\n", fd);
                return -SYNC_ERR_SYSTEM;
            case WaitResult::kReady:
                waited = true;
                break;
        }
    }
}

int SSLChannel::InstallCERT() {
    // Installs on this session only, from the PEM chain file at cert_path; returns -1, not a
    // channel error code.
    if (!ssl || SSL_use_certificate_chain_file(ssl.get(), cert_path.c_str()) != 1) {
        LOG_ERROR("Install certificate failed\n");
        log_ssl();
        return -1;
    }
    return 0;
}

int SSLChannel::InstallPriKey() {
    // The key check needs the certificate already installed, so InstallCERT must run first.
    if (!ssl || SSL_use_PrivateKey_file(ssl.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_check_private_key(ssl.get()) != 1) {
        LOG_ERROR("Install private key failed\n");
        log_ssl();
        return -1;
    }
    return 0;
}

// Takes effect at the next server Open, when InstallCERT reads the path.
void SSLChannel::SetCERTPath(const std::string& path) { cert_path = path; }

void SSLChannel::SetPriKeyPath(const std::string& path) { key_path = path; }
