/*
 * Implements UiStreamParser: Feed appends raw bytes, and Next dispatches on the first byte to the
 * parser for that message type. Each parser checks lengths against the buffer and returns
 * kNeedMore without consuming anything until the whole message is present, so Next is simply
 * called again after the next Feed. Only a complete message is erased from the front. The first
 * malformed input records its reason through Fail, empties the buffer and makes Feed and Next
 * inert, and EndOfStreamProblem reports bytes left over from an incomplete message.
 */
#include "UiStreamParser.h"

#include "UiChannelFormat.h"

using namespace UiChannel;

namespace {

// Reads width bytes at offset as an unsigned big-endian number: 0x00 0x00 0x01 0x2C with width 4
// gives 300. The caller must already have checked that offset + width lies inside bytes.
uint32_t BigEndianAt(const std::string& bytes, size_t offset, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// Used only to name a field in error messages.
const char* FieldName(uint8_t id) {
    switch (id) {
    case MessageFormat::FILE_FIELD_EVENT_TYPE: return "event type";
    case MessageFormat::FILE_FIELD_RESERVED: return "reserved";
    case MessageFormat::FILE_FIELD_PATH: return "path";
    default: return "unknown";
    }
}

}  // namespace

// After a failure new bytes are dropped, so a broken stream cannot grow the buffer.
void UiStreamParser::Feed(const char* data, size_t length) {
    if (error_.empty()) buffer_.append(data, length);
}

// Clearing the buffer here is what makes EndOfStreamProblem return empty after a failure.
UiStreamParser::Result UiStreamParser::Fail(const std::string& why) {
    error_ = why;
    buffer_.clear();
    return Result::kMalformed;
}

UiStreamParser::Result UiStreamParser::Next(UiMessage& message) {
    if (!error_.empty()) return Result::kMalformed;
    if (buffer_.empty()) return Result::kNeedMore;
    const uint8_t type = static_cast<uint8_t>(buffer_[0]);
    size_t consumed = 0;
    Result result;
    switch (type) {
    case MSG_STATUS:
        result = ParseStatusLike(UiMessage::kStatus, "status", message, consumed);
        break;
    case MSG_ERROR:
        result = ParseStatusLike(UiMessage::kError, "error report", message, consumed);
        break;
    case MSG_TERMINATE:
        result = ParseStatusLike(UiMessage::kTerminate, "termination", message, consumed);
        break;
    case MSG_SESSION:
        result = ParseSession(message, consumed);
        break;
    case MSG_FILE_EVENT:
        result = ParseFileEvent(message, consumed);
        break;
    default:
        return Fail("unknown message type " + std::to_string(type));
    }
    // On kNeedMore consumed stays 0, and the partial message stays at the front for the next call.
    if (result == Result::kMessage) buffer_.erase(0, consumed);
    return result;
}

UiStreamParser::Result UiStreamParser::ParseStatusLike(UiMessage::Kind kind, const char* name,
                                                      UiMessage& message, size_t& consumed) {
    const size_t header = kTypeSize + kLengthSize;
    if (buffer_.size() < header) return Result::kNeedMore;
    const uint32_t length = BigEndianAt(buffer_, kTypeSize, kLengthSize);
    // The length is fixed for these kinds, so a wrong value fails from the header alone, before
    // the body arrives.
    if (length != kEventLength) {
        return Fail(std::string(name) + " message of length " + std::to_string(length) + " (expected " +
                    std::to_string(kEventLength) + ")");
    }
    if (buffer_.size() < header + kEventLength) return Result::kNeedMore;
    message = UiMessage();
    message.kind = kind;
    // When the field is four bytes, a value with the top bit set reads as negative after the cast.
    message.value = static_cast<int32_t>(BigEndianAt(buffer_, header, kEventLength));
    consumed = header + kEventLength;
    return Result::kMessage;
}

UiStreamParser::Result UiStreamParser::ParseSession(UiMessage& message, size_t& consumed) {
    const size_t header = kTypeSize + kLengthSize;
    if (buffer_.size() < header) return Result::kNeedMore;
    const uint32_t length = BigEndianAt(buffer_, kTypeSize, kLengthSize);
    // Checked on the header alone, so an oversized length fails before any of its body is
    // buffered.
    if (length > kMaxValueLength) {
        return Fail("session registration of length " + std::to_string(length) + ", over the limit of " +
                    std::to_string(kMaxValueLength));
    }
    if (buffer_.size() < header + length) return Result::kNeedMore;
    message = UiMessage();
    message.kind = UiMessage::kSession;
    message.text = buffer_.substr(header, length);
    consumed = header + length;
    return Result::kMessage;
}

UiStreamParser::Result UiStreamParser::ParseFileEvent(UiMessage& message, size_t& consumed) {
    size_t offset = kTypeSize;
    if (buffer_.size() < offset + kFieldCountSize) return Result::kNeedMore;
    const uint8_t count = static_cast<uint8_t>(buffer_[offset]);
    if (count != kFileFieldCount) {
        return Fail("file event with " + std::to_string(count) + " fields (expected " +
                    std::to_string(kFileFieldCount) + ")");
    }
    offset += kFieldCountSize;

    UiMessage parsed;
    parsed.kind = UiMessage::kFileEvent;
    // Indexed by field id. Because ids must be below count and may not repeat, each field appears
    // exactly once when the loop completes.
    bool seen[kFileFieldCount] = {false, false, false};
    for (uint8_t field = 0; field < count; ++field) {
        // Each kNeedMore here leaves buffer_ untouched; parsed is local, so the next call starts
        // again from the first field.
        if (buffer_.size() < offset + kFieldIdSize + kLengthSize) return Result::kNeedMore;
        const uint8_t id = static_cast<uint8_t>(buffer_[offset]);
        const uint32_t length = BigEndianAt(buffer_, offset + kFieldIdSize, kLengthSize);
        // Must come before seen[id] is read, which only has kFileFieldCount entries.
        if (id >= kFileFieldCount) return Fail("file event field id " + std::to_string(id) + " unknown");
        if (seen[id]) return Fail(std::string("file event ") + FieldName(id) + " field repeated");
        seen[id] = true;
        const bool is_path = id == MessageFormat::FILE_FIELD_PATH;
        // Lengths are checked before waiting for the body, so a bad length fails without buffering
        // it.
        if (!is_path && length != kEventLength) {
            return Fail(std::string("file event ") + FieldName(id) + " field of length " + std::to_string(length) +
                        " (expected " + std::to_string(kEventLength) + ")");
        }
        if (is_path && length > kMaxValueLength) {
            return Fail("file event path of length " + std::to_string(length) + ", over the limit of " +
                        std::to_string(kMaxValueLength));
        }
        offset += kFieldIdSize + kLengthSize;
        if (buffer_.size() < offset + length) return Result::kNeedMore;
        if (id == MessageFormat::FILE_FIELD_EVENT_TYPE) {
            parsed.value = static_cast<int32_t>(BigEndianAt(buffer_, offset, length));
        } else if (id == MessageFormat::FILE_FIELD_RESERVED) {
            parsed.code = static_cast<int32_t>(BigEndianAt(buffer_, offset, length));
        } else if (is_path) {
            parsed.text = buffer_.substr(offset, length);
        }
        offset += length;
    }
    // The caller's message is written only once all fields are read, so kNeedMore or a failure
    // leaves it as it was.
    message = parsed;
    consumed = offset;
    return Result::kMessage;
}

// Empty after a failure, whose reason error() already holds, and when the stream ended exactly
// between messages.
std::string UiStreamParser::EndOfStreamProblem() const {
    if (!error_.empty() || buffer_.empty()) return std::string();
    return "stream ended in the middle of a message (type " +
           std::to_string(static_cast<uint8_t>(buffer_[0])) + ", " + std::to_string(buffer_.size()) +
           " bytes received)";
}
