// Cuts the UI channel's byte stream into messages. Bytes arrive in pieces
// of any size; every length is checked before anything is taken from the
// stream, so a hostile or broken sender gets a description, never a crash
// or an unbounded buffer.
#pragma once

#include "UiMessage.h"

#include <cstddef>
#include <string>

class UiStreamParser {
public:
    enum class Result {
        kMessage,    // one message taken
        kNeedMore,   // the buffer ends inside a message
        kMalformed,  // the stream cannot be read any further; see error()
    };

    void Feed(const char* data, size_t length);
    // The next message of the buffered bytes. Once kMalformed, always.
    Result Next(UiMessage& message);
    const std::string& error() const { return error_; }
    // Empty when the stream may end here; otherwise what was cut off.
    std::string EndOfStreamProblem() const;

private:
    // Parses the message at the front of buffer_; sets consumed on success.
    Result ParseStatusLike(UiMessage::Kind kind, const char* name, UiMessage& message, size_t& consumed);
    Result ParseSession(UiMessage& message, size_t& consumed);
    Result ParseFileEvent(UiMessage& message, size_t& consumed);
    Result Fail(const std::string& why);

    std::string buffer_;
    std::string error_;
};
