// The relay's upgrade exchange, on an established TLS session to the relay:
// the request naming the target and carrying the token, and the answer
// whose "X-Target-Status" header tells whether the relay reached the
// target. Waits are slices of the channel's interval; |limit| seconds
// without progress end them.
#pragma once

#include "ConnectionInfo.h"
#include "SocketWait.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <string>

constexpr int kTunnelFailed = -402;
constexpr int kTunnelTimedOut = -403;
// The request must fit this area whole (with a terminating zero).
constexpr size_t kTunnelRequestSize = 1024;
// One answer line is read into an area of this size.
constexpr size_t kTunnelLineSize = 1024;
constexpr size_t kTunnelAnswerMaxLines = 100;
constexpr size_t kTunnelAnswerMaxBytes = 16 * 1024;

// The whole request, or nullopt when it would not fit or a field holds a
// control character (which would add or cut header lines).
std::optional<std::string> BuildTunnelRequest(const std::string& relay_host, const std::string& target_address,
                                              int target_port, const std::string& token);
// The status of a complete, well-formed "X-Target-Status: N" line (name
// in any case, ending with its line feed); nullopt for any other line.
std::optional<int> ParseTargetStatus(const std::string& line);

// The relay's status for the target: 0 connected, -1 no status in the
// answer, another status the relay gave, -402 (failure, or an answer past
// the line or byte limits), -403 (timed out), -4 (the request cannot be
// built from the settings).
int ZEVOTunnelClientHandshake(SSL* session, const char* target_address, int target_port, const TunnelInfo& relay,
                              const timeval& interval, uint32_t limit, const StopFlag* stop = nullptr);
// Writes all of |data| into the session: 0, -402, -403.
int ZEVOTunnelNonBlockingWrite(SSL* session, const void* data, size_t length, const timeval& interval,
                               uint32_t limit, const StopFlag* stop = nullptr);
// One line (through its line feed, at most size - 1 bytes), zero-terminated:
// its length (0 when the relay sent nothing more), -402, -403.
int RecvlineWithTimeout(SSL* session, char* buffer, size_t size, const timeval& interval, uint32_t limit,
                        const StopFlag* stop = nullptr);
// 0 once the session can be read, -402, -403.
int SSL_read_timeout(SSL* session, const timeval& interval, uint32_t limit, const StopFlag* stop = nullptr);
