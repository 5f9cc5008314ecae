/*
 * Builds OpenSSL contexts and sessions, runs a client handshake on a non-blocking socket, and
 * closes sessions with a bounded wait for the peer's close notice. InitSSL creates the context
 * through NewContext and a session on it. For a client it then sets up peer checking through
 * ConfigureClientTrust, and any failure leaves both handles empty. SSLConnectWithTimeout and
 * AwaitPeerClose loop on the library's want-read and want-write answers, waiting on the socket
 * through WaitForLibrary in slices of the select interval. log_ssl drains the library's error
 * queue into the log, and DeinitSSL frees both handles last, leaving them empty.
 */
#include "SslSession.h"

#include "CodePage.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "SystemError.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

namespace {

// Partial writes let SSL_write report only part of a buffer as sent. The moving-buffer mode lets a
// retried write pass a different pointer holding the same pending bytes.
constexpr long kSslModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
constexpr size_t kErrorTextSize = 256;
// Bytes of application data read and dropped while waiting for the peer's
// close notice.
constexpr int kDrainSize = 4096;

// Sets the session's verify mode from trust. When verifying, it loads the CA file into the
// context, or the default paths when ca_file is empty, and then pins the identity. An address text
// is checked against the certificate's IP entries. A host name gets host checking and is also sent
// as the server name. Returns false on any load or set failure; the caller frees the handles.
bool ConfigureClientTrust(SSL_CTX* context, SSL* session, const TlsTrust& trust, const std::string& identity) {
    // The session took its verify mode from the context when it was made.
    if (!trust.verify_peer) {
        SSL_set_verify(session, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
    const int loaded = trust.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(context)
                           : SSL_CTX_load_verify_locations(context, trust.ca_file.c_str(), nullptr);
    if (loaded != 1) {
        LOG_ERROR("cannot load the trusted certificates%s%s\n", trust.ca_file.empty() ? "" : " of ",
                  trust.ca_file.c_str());
        return false;
    }
    if (identity.empty()) {
        // Without a name to check, any certificate of the store would do.
        LOG_ERROR("no peer identity to check the certificate against\n");
        return false;
    }
    if (IsIpAddressText(identity)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), identity.c_str()) == 1;
    }
    return SSL_set1_host(session, identity.c_str()) == 1 &&
           SSL_set_tlsext_host_name(session, identity.c_str()) == 1;
}

// Returns nullptr when the context cannot be made or TLS 1.2 cannot be set as the lowest version.
// In the second case the context is freed here first.
SSL_CTX* NewContext(SslRole role) {
    SSL_CTX* context = SSL_CTX_new(role == SslRole::kClient ? TLS_client_method() : TLS_server_method());
    if (!context) return nullptr;
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_mode(context, kSslModes);
    // No tickets: they would be extra records in a stream the relay reads
    // raw between TLS records.
    if (role == SslRole::kServer) SSL_CTX_set_num_tickets(context, 0);
    return context;
}

// Waits for what the library asked for; the wait result.
SocketWaitResult WaitForLibrary(SSL* session, int error, const timeval& interval, const StopFlag* stop) {
    // Only want-write waits for the socket to be writable; every other error, want-read included,
    // waits for readable data.
    const short events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    return WaitSocketReady(SSL_get_fd(session), events, interval, stop);
}

bool IsStopped(const StopFlag* stop) { return stop && stop->load() != 0; }

}  // namespace

// The buffer is sized for IPv6, the larger of the two, so either inet_pton call can write into it.
// Text with a port or brackets does not parse and counts as a host name.
bool IsIpAddressText(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Pops codes until the queue is empty, so later SSL_get_error calls on this thread do not see
// stale entries. Each text is converted from UTF-8 to the native code page before it is logged.
void log_ssl() {
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[kErrorTextSize];
        ERR_error_string_n(code, text, sizeof(text));
        std::string native;
        UTF8ToNativeStr(text, native);
        LOG_ERROR("ssl-errors: %s\n", native.c_str());
    }
}

int InitSSL(SslPtr& session, SslCtxPtr& context, SslRole role, const TlsTrust& trust,
            const std::string& peer_identity) {
    // Existing handles are left untouched and reported as success, so a second call never replaces
    // a live session. Callers empty them through DeinitSSL first.
    if (session || context) return 0;
    context.reset(NewContext(role));
    if (!context) {
        LOG_ERROR("m_ssl_ctx created failed\n");
        log_ssl();
        return -1;
    }
    session.reset(SSL_new(context.get()));
    if (!session) {
        LOG_ERROR("m_ssl created failed\n");
        log_ssl();
        // Freed here so that a failed call leaves both handles empty.
        context.reset();
        return -1;
    }
    // Only a client gets peer verification set up here.
    if (role == SslRole::kClient && !ConfigureClientTrust(context.get(), session.get(), trust, peer_identity)) {
        log_ssl();
        session.reset();
        context.reset();
        return -1;
    }
    return 0;
}

// Uses a throwaway server session: the chain and key are loaded onto it and checked against each
// other, and the && stops at the first failure. Both handles are freed by their smart pointers on
// return, and no shutdown happens because no handshake ran.
bool CanServeWith(const std::string& certificate_path, const std::string& key_path) {
    SslPtr session;
    SslCtxPtr context;
    const bool usable = InitSSL(session, context, SslRole::kServer) == 0 &&
                        SSL_use_certificate_chain_file(session.get(), certificate_path.c_str()) == 1 &&
                        SSL_use_PrivateKey_file(session.get(), key_path.c_str(), SSL_FILETYPE_PEM) == 1 &&
                        SSL_check_private_key(session.get()) == 1;
    if (!usable) log_ssl();
    return usable;
}

// limit counts seconds without progress, not total time, because every ready wait resets
// last_progress. With limit 30 and a 1 s interval, the handshake may run past 30 s as long as the
// socket turns ready within each 30 s stretch. Once 30 s pass with only timed-out slices, it
// returns -SYNC_ERR_IO.
int SSLConnectWithTimeout(SSL* session, const timeval& interval, uint32_t limit, const StopFlag* stop) {
    const int64_t limit_ms = static_cast<int64_t>(limit) * 1000;
    int64_t last_progress = ChannelNowMs();
    for (;;) {
        // Clearing the queue first keeps SSL_get_error from reading errors left by earlier calls
        // on this thread.
        ERR_clear_error();
        const int result = SSL_connect(session);
        if (result == 1) return 0;
        const int error = SSL_get_error(session, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            LOG_ERROR("connect ssl failed (%d)\n", error);
            // SSL_ERROR_SYSCALL with errno zero means the socket reached end of file
            // mid-handshake, so it is logged as the peer closing.
            if (error == SSL_ERROR_SYSCALL) {
                LOG_ERROR("connect ssl: %s\n", errno ? SystemErrorText(errno).c_str() : "peer closed the connection");
            }
            log_ssl();
            return -SYNC_ERR_SYSTEM;
        }
        if (IsStopped(stop)) return -SYNC_ERR_INTERRUPTED;
        switch (WaitForLibrary(session, error, interval, stop)) {
            case SocketWaitResult::kFailed:
                LOG_ERROR("select: Error Code: %s\n", SystemErrorText(errno).c_str());
                return -SYNC_ERR_SYSTEM;
            case SocketWaitResult::kNotReady:
                LOG_ERROR("SSL select: select but fd [%d] not ready\n", SSL_get_fd(session));
                return -SYNC_ERR_SYSTEM;
            case SocketWaitResult::kReady:
                LOG_DEBUG("SSL connect: want read/write\n");
                last_progress = ChannelNowMs();
                break;
            case SocketWaitResult::kTimedOut:
                // Checked again after the slice, so a stop raised during the wait wins over a
                // timeout.
                if (IsStopped(stop)) return -SYNC_ERR_INTERRUPTED;
                if (ChannelNowMs() - last_progress >= limit_ms) {
                    LOG_ERROR("SSLChannel timed out during connect (%u seconds), abort anyway\n", limit);
                    return -SYNC_ERR_IO;
                }
                break;
        }
    }
}

// X509_V_OK is also the result when no certificate was verified, so this reports only a check that
// ran and failed. A null session gives false.
bool SSLPeerRefused(const SSL* session) {
    if (!session) return false;
    const long verdict = SSL_get_verify_result(session);
    if (verdict == X509_V_OK) return false;
    LOG_ERROR("TLS peer certificate refused: %s\n", X509_verify_cert_error_string(verdict));
    return true;
}

namespace {

// Reads and drops what arrives until the peer's close notice, at most
// until |deadline_ms|.
void AwaitPeerClose(SSL* session, int64_t deadline_ms, const timeval& interval) {
    // The data read is discarded. The loop ends on the close notice, on end of file without one,
    // on a hard error, on the deadline, or on a failed wait.
    char scratch[kDrainSize];
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(session, scratch, sizeof(scratch));
        const int error = SSL_get_error(session, result);
        if (error == SSL_ERROR_ZERO_RETURN) return;
        if (error == SSL_ERROR_SYSCALL ||
            (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            // The peer closed without a close notice: nothing more to wait for.
            ERR_clear_error();
            LOG_DEBUG("SSL shutdown: peer closed the connection\n");
            return;
        }
        // Any other failure ends the wait. Positive reads fall through to the deadline check.
        if (result <= 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            LOG_ERROR("SSL_shutdown ssl failed\n");
            log_ssl();
            return;
        }
        // A peer that keeps sending gets no more time than a silent one.
        const int64_t left = deadline_ms - ChannelNowMs();
        if (left <= 0) {
            LOG_ERROR("SSL shutdown timeout\n");
            return;
        }
        // Data arrived, so read again at once instead of waiting on the socket.
        if (result > 0) continue;
        // Turns the milliseconds left into a timeval and waits for the shorter of that and the
        // interval. With 1500 ms left and a 1 s interval it waits 1 s; with 400 ms left it waits
        // 400 ms.
        const timeval slice = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        const timeval wait = IntervalMs(slice) < IntervalMs(interval) ? slice : interval;
        // No stop flag here, so closing runs to its own deadline even while the channel is being
        // stopped.
        switch (WaitForLibrary(session, error, wait, nullptr)) {
            case SocketWaitResult::kReady:
                LOG_DEBUG("SSL connect: want read/write\n");
                break;
            case SocketWaitResult::kTimedOut:
                break;
            case SocketWaitResult::kFailed:
                LOG_ERROR("select: Error Code: %s\n", SystemErrorText(errno).c_str());
                return;
            case SocketWaitResult::kNotReady:
                LOG_ERROR("SSL select: select but fd [%d] not ready\n", SSL_get_fd(session));
                return;
        }
    }
}

}  // namespace

void DeinitSSL(SslPtr& session, SslCtxPtr& context, const timeval& interval, bool wait_for_peer) {
    // A session that never finished its handshake, or that failed, has no
    // conversation to close.
    if (session && SSL_is_init_finished(session.get()) && !SSL_get_quiet_shutdown(session.get())) {
        // One interval from now, shared by every wait inside AwaitPeerClose.
        const int64_t deadline = ChannelNowMs() + IntervalMs(interval);
        ERR_clear_error();
        // A result of 0 means our notice went out but the peer's has not arrived yet. A result of
        // 1 means both notices are done and there is nothing to wait for.
        const int result = SSL_shutdown(session.get());
        if (result == 0 && wait_for_peer) {
            AwaitPeerClose(session.get(), deadline, interval);
        } else if (result < 0) {
            const int error = SSL_get_error(session.get(), result);
            // Want-write means the notice is still queued. AwaitPeerClose then waits for
            // writability as the library asks, under the same deadline.
            if (error == SSL_ERROR_WANT_WRITE && wait_for_peer) {
                AwaitPeerClose(session.get(), deadline, interval);
            } else if (error != SSL_ERROR_SYSCALL) {
                LOG_ERROR("SSL_shutdown ssl failed\n");
                log_ssl();
            }
        }
    }
    // Keeps errors from this shutdown out of the next SSL_get_error on this thread.
    ERR_clear_error();
    // The session is freed before the context it was made from, and both end empty.
    session.reset();
    context.reset();
}
