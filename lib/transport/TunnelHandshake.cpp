/*
 * Runs the relay's upgrade exchange over an established TLS session. It builds a header-only GET
 * request carrying a token from MakeRelayToken, writes it whole, then reads the answer line by
 * line up to the empty line, picking up any X-Target-Status value. Every read and write waits on
 * the socket through WaitTunnel in interval slices. A wait ends on the stop flag, on a failed
 * wait, or after limit seconds without progress. Reads peek before they read so that no byte past
 * a line feed is consumed, which leaves whatever follows the answer in the session for the caller.
 */
#include "TunnelHandshake.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "RelayToken.h"
#include "SslSession.h"
#include "SystemError.h"

#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "channel_debug"
#define LOG_UNIT "channel"

namespace {

constexpr const char* kStatusHeader = "X-Target-Status:";
constexpr size_t kMaxStatusDigits = 9;

// Bytes below 0x20 and DEL count as control characters, so a tab is refused as well.
bool HasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsStopped(const StopFlag* stop) { return stop && stop->load() != 0; }

bool IsRetry(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

// Waits for |events| on the session's socket until |limit| seconds have
// passed since |since_ms|: 0, -402 or -403.
int WaitTunnel(SSL* session, short events, const timeval& interval, uint32_t limit, int64_t since_ms,
               const StopFlag* stop) {
    for (;;) {
        if (IsStopped(stop)) {
            LOG_ERROR("tunnel: stopped\n");
            return kTunnelFailed;
        }
        switch (WaitSocketReady(SSL_get_fd(session), events, interval, stop)) {
            case SocketWaitResult::kReady:
                return 0;
            case SocketWaitResult::kFailed:
                LOG_ERROR("select: %s\n", SystemErrorText(errno).c_str());
                return kTunnelFailed;
            case SocketWaitResult::kNotReady:
                LOG_ERROR("tunnel: select but fd [%d] not ready\n", SSL_get_fd(session));
                return kTunnelFailed;
            case SocketWaitResult::kTimedOut:
                break;
        }
        // since_ms does not move inside this loop, so timed-out slices add up. With a 1 s interval
        // and limit 10, it ends after about ten silent slices.
        if (ChannelNowMs() - since_ms >= static_cast<int64_t>(limit) * 1000) {
            LOG_ERROR("tunnel: no answer from the relay for %u seconds\n", limit);
            return kTunnelTimedOut;
        }
    }
}

}  // namespace

std::optional<std::string> BuildTunnelRequest(const std::string& relay_host, const std::string& target_address,
                                              int target_port, const std::string& token) {
    if (HasControl(relay_host) || HasControl(target_address) || HasControl(token)) return std::nullopt;
    std::string request = "GET /zevo-tunnel HTTP/1.1\r\n";
    request += "Host: " + relay_host + "\r\n";
    request += "Upgrade: ZevolanTunnel\r\n";
    request += "X-Target-Host: " + target_address + "\r\n";
    request += "X-Target-Port: " + std::to_string(target_port) + "\r\n";
    request += "X-AuthToken: " + token + "\r\n";
    request += "\r\n";
    // Cutting it would lose the final empty line, or worse.
    if (request.size() >= kTunnelRequestSize) return std::nullopt;
    return request;
}

// For example, "x-target-status:  -12 \r\n" gives -12. "X-Target-Status: 12abc\n" and a line
// missing its line feed both give nullopt.
std::optional<int> ParseTargetStatus(const std::string& line) {
    const size_t name_length = strlen(kStatusHeader);
    if (line.size() < name_length || strncasecmp(line.c_str(), kStatusHeader, name_length) != 0)
        return std::nullopt;
    size_t at = name_length;
    while (at < line.size() && IsBlank(line[at])) ++at;
    const bool negative = at < line.size() && line[at] == '-';
    if (negative) ++at;
    const size_t digits_start = at;
    int value = 0;
    // At most nine digits are read, so value stays below 10^9 and cannot overflow int. A tenth
    // digit stays in rest and makes the line fail.
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at])) && at - digits_start < kMaxStatusDigits) {
        value = value * 10 + (line[at] - '0');
        ++at;
    }
    // A bare sign, or no digits at all, is refused.
    if (at == digits_start) return std::nullopt;
    while (at < line.size() && IsBlank(line[at])) ++at;
    const std::string rest = line.substr(at);
    if (rest != "\r\n" && rest != "\n") return std::nullopt;
    return negative ? -value : value;
}

int SSL_read_timeout(SSL* session, const timeval& interval, uint32_t limit, const StopFlag* stop) {
    // Bytes already decrypted into the session's buffer never show on the socket, so waiting for
    // them could stall until the limit.
    if (SSL_pending(session) > 0) return 0;
    // The limit counts from this call, so every line read gets a full limit of its own.
    return WaitTunnel(session, POLLIN, interval, limit, ChannelNowMs(), stop);
}

int ZEVOTunnelNonBlockingWrite(SSL* session, const void* data, size_t length, const timeval& interval,
                               uint32_t limit, const StopFlag* stop) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    int64_t last_progress = ChannelNowMs();
    // The first wait is for writability. After a retry, the next wait follows what the library
    // asked for.
    short events = POLLOUT;
    while (sent < length) {
        const int waited = WaitTunnel(session, events, interval, limit, last_progress, stop);
        if (waited != 0) return waited;
        ERR_clear_error();
        // Partial writes are enabled on the context, so SSL_write may take only part of the rest,
        // and the loop continues from where it stopped.
        const int count = SSL_write(session, bytes + sent, static_cast<int>(length - sent));
        if (count > 0) {
            sent += static_cast<size_t>(count);
            // Progress resets the no-progress clock, so a slow but moving relay is not cut off.
            last_progress = ChannelNowMs();
            continue;
        }
        const int error = SSL_get_error(session, count);
        if (!IsRetry(error)) {
            LOG_ERROR("tunnel: write to the relay failed (%d)\n", error);
            log_ssl();
            return kTunnelFailed;
        }
        events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    }
    return 0;
}

int RecvlineWithTimeout(SSL* session, char* buffer, size_t size, const timeval& interval, uint32_t limit,
                        const StopFlag* stop) {
    // A one-byte buffer is accepted: it returns 0 with an empty string and reads nothing.
    if (!buffer || size == 0) return kTunnelFailed;
    size_t got = 0;
    buffer[0] = '\0';
    bool line_end = false;
    while (!line_end && got + 1 < size) {
        const int ready = SSL_read_timeout(session, interval, limit, stop);
        if (ready != 0) return ready;
        ERR_clear_error();
        // Peeks at most the room left, keeping one byte for the terminating zero.
        const int peeked = SSL_peek(session, buffer + got, static_cast<int>(size - 1 - got));
        if (peeked <= 0) {
            // A record not yet whole: wait for the rest of it.
            if (IsRetry(SSL_get_error(session, peeked))) continue;
            // A closed session or a hard error ends the line with what was read so far. If nothing
            // was read, the caller sees 0 and takes it as the end of the answer.
            break;
        }
        const char* feed = static_cast<const char*>(memchr(buffer + got, '\n', static_cast<size_t>(peeked)));
        // Takes bytes only through the first line feed. Peeking "Ab\ncd" takes 3 bytes and leaves
        // "cd" in the session for the next line.
        const int take = feed ? static_cast<int>(feed - (buffer + got)) + 1 : peeked;
        ERR_clear_error();
        const int count = SSL_read(session, buffer + got, take);
        if (count <= 0) {
            if (IsRetry(SSL_get_error(session, count))) continue;
            LOG_ERROR("tunnel: read from the relay failed\n");
            return kTunnelFailed;
        }
        got += static_cast<size_t>(count);
        // A line longer than the buffer returns without its line feed, and the next call carries
        // on with the rest of it.
        line_end = buffer[got - 1] == '\n';
    }
    buffer[got] = '\0';
    return static_cast<int>(got);
}

int ZEVOTunnelClientHandshake(SSL* session, const char* target_address, int target_port, const TunnelInfo& relay,
                              const timeval& interval, uint32_t limit, const StopFlag* stop) {
    if (!session || !target_address) return -SYNC_ERR_INVALID_ARG;
    const auto token = MakeRelayToken(target_address, target_port, relay.key);
    if (!token) {
        LOG_ERROR("ZEVOTunnelClientHandshake: cannot make the token\n");
        return kTunnelFailed;
    }
    const auto request = BuildTunnelRequest(relay.host, target_address, target_port, *token);
    if (!request) {
        // The offending text is not shown: it would break the log line too.
        LOG_ERROR("ZEVOTunnelClientHandshake: the relay host or the target holds a control character, or the "
                  "request would pass %zu bytes\n",
                  kTunnelRequestSize - 1);
        return -SYNC_ERR_INVALID_ARG;
    }
    const int written = ZEVOTunnelNonBlockingWrite(session, request->data(), request->size(), interval, limit, stop);
    if (written != 0) return written;

    // Stays -1 when no status header appears before the empty line.
    int status = -1;
    size_t lines = 0;
    size_t bytes = 0;
    bool line_start = true;
    char line[kTunnelLineSize];
    for (;;) {
        const int got = RecvlineWithTimeout(session, line, sizeof(line), interval, limit, stop);
        if (got < 0) return got;
        if (got == 0) break;
        bytes += static_cast<size_t>(got);
        // A line is counted only at its start, so a long line split over several reads counts
        // once, while all its bytes count toward the byte limit.
        if (line_start) ++lines;
        if (lines > kTunnelAnswerMaxLines || bytes > kTunnelAnswerMaxBytes) {
            LOG_ERROR("ZEVOTunnelClientHandshake: the relay's answer passes %zu lines or %zu bytes\n",
                      kTunnelAnswerMaxLines, kTunnelAnswerMaxBytes);
            return kTunnelFailed;
        }
        // The empty line, CR LF or LF alone, ends the headers; any bytes after it stay unread in
        // the session.
        if (line_start && (line[0] == '\r' || line[0] == '\n')) break;
        if (line_start) {
            const auto value = ParseTargetStatus(line);
            if (value) status = *value;
        }
        // Whether the next read starts a new line. It is false when this piece filled the buffer
        // without a line feed.
        line_start = line[got - 1] == '\n';
    }
    return status;
}
