/*
 * Drains whatever a UI connection has ready, feeds the bytes to its UiStreamParser and collects
 * every complete message. The parser keeps a partly received message between calls, so
 * ReadAvailable is called each time the socket becomes readable.
 */
#include "DaemonConnection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kReadChunk = 16384;

}  // namespace

bool DaemonConnection::ReadAvailable(std::vector<UiMessage>& messages, std::string& problem) {
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means all waiting bytes are read, so the call returns true. This relies on a
        // non-blocking socket, because otherwise recv would block here instead.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            problem = std::string("read failed: ") + strerror(errno);
            return false;
        }
        // When the peer closes, an error the parser already holds takes precedence over the
        // end-of-stream check.
        if (n == 0) {
            // What was complete still counts; what was cut off is told.
            UiMessage message;
            while (parser_.Next(message) == UiStreamParser::Result::kMessage) messages.push_back(message);
            problem = parser_.error().empty() ? parser_.EndOfStreamProblem() : parser_.error();
            return false;
        }
        parser_.Feed(buffer, static_cast<size_t>(n));
        UiMessage message;
        UiStreamParser::Result result;
        while ((result = parser_.Next(message)) == UiStreamParser::Result::kMessage) messages.push_back(message);
        // Messages parsed before the malformed part are kept in messages, and the connection then
        // counts as ended.
        if (result == UiStreamParser::Result::kMalformed) {
            problem = parser_.error();
            return false;
        }
    }
    return true;
}
