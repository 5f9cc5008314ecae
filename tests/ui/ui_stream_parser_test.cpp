// The UI's reader of the UI channel: what the daemon's writer sends comes
// out whole however the bytes are split, and every malformed or cut stream
// is described instead of read on.
#include "IPC_Channel.h"
#include "SocketPeer.h"
#include "UiPeer.h"
#include "UiStreamParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = UiStreamParser::Result;

// Drains every message that is ready; any result other than kMessage (malformed, or waiting for
// more bytes) ends the loop, and the one UiMessage is reused on each call.
std::vector<UiMessage> ParseAll(UiStreamParser& parser) {
    std::vector<UiMessage> messages;
    UiMessage message;
    while (parser.Next(message) == Result::kMessage) messages.push_back(message);
    return messages;
}

// All three fields are always compared, so a message kind that does not use value or text must
// leave them at 0 and "".
void ExpectMessage(const UiMessage& message, UiMessage::Kind kind, int32_t value, const std::string& text) {
    EXPECT_EQ(message.kind, kind);
    EXPECT_EQ(message.value, value);
    EXPECT_EQ(message.text, text);
}

// Everything the daemon's own writer sends, read back.
TEST(UiStreamParser, ReadsWhatTheDaemonWrites) {
    LoopbackListener ui;
    // The registration sent by Initialize arrives as the first message, a kSession that carries
    // the session text and value 0.
    ASSERT_EQ(IPC_Channel::Initialize("session-7", ui.port()), 0);
    UniqueFd connection = ui.Accept();
    ASSERT_TRUE(connection.valid());
    Event event;
    event.type = EV_MODIFY;
    // The path's non-ASCII bytes must come back unchanged in the message text.
    event.path = "/docs/r\xc3\xa9sum\xc3\xa9.txt";
    ASSERT_EQ(IPC_Channel::WriteEvent(10), 0);
    ASSERT_EQ(IPC_Channel::WriteEvent(-9), 0);
    ASSERT_EQ(IPC_Channel::WriteFileEvent(event), 0);
    ASSERT_EQ(IPC_Channel::Terminate_connection(), 0);
    IPC_Channel::Destroy();
    // The stream is read only after the channel is shut down and destroyed, and is then fed to the
    // parser in a single call.
    const std::string bytes = ReadToEnd(connection.get());

    UiStreamParser parser;
    parser.Feed(bytes.data(), bytes.size());
    const std::vector<UiMessage> messages = ParseAll(parser);
    ASSERT_EQ(messages.size(), 5u);
    ExpectMessage(messages[0], UiMessage::kSession, 0, "session-7");
    ExpectMessage(messages[1], UiMessage::kStatus, 10, "");
    ExpectMessage(messages[2], UiMessage::kError, -9, "");
    ExpectMessage(messages[3], UiMessage::kFileEvent, EV_MODIFY, event.path);
    ExpectMessage(messages[4], UiMessage::kTerminate, 10, "");
    // An empty problem means the stream ended exactly on a message boundary.
    EXPECT_EQ(parser.EndOfStreamProblem(), "");
}

TEST(UiStreamParser, MessagesSplitAtEveryByteComeOutWhole) {
    const std::string stream = UiRegistration("abc") + UiStatus(11) + UiFileEvent(EV_ADD, "/a/b") +
                               UiFileEvent(EV_REMOVE, "") + UiError(0);
    UiStreamParser parser;
    std::vector<UiMessage> messages;
    for (size_t i = 0; i < stream.size(); ++i) {
        parser.Feed(&stream[i], 1);
        std::vector<UiMessage> some = ParseAll(parser);
        messages.insert(messages.end(), some.begin(), some.end());
        // Between messages the stream may end; inside one it may not.
        const bool at_boundary = !some.empty();
        EXPECT_EQ(parser.EndOfStreamProblem().empty(), at_boundary) << "after byte " << i;
    }
    ASSERT_EQ(messages.size(), 5u);
    ExpectMessage(messages[0], UiMessage::kSession, 0, "abc");
    ExpectMessage(messages[1], UiMessage::kStatus, 11, "");
    ExpectMessage(messages[2], UiMessage::kFileEvent, EV_ADD, "/a/b");
    ExpectMessage(messages[3], UiMessage::kFileEvent, EV_REMOVE, "");
    ExpectMessage(messages[4], UiMessage::kError, 0, "");
}

// The file event's fields come in an order other than the one the writer uses, and must still be
// matched to the right members.
TEST(UiStreamParser, FieldsInAnotherOrderAreRead) {
    const std::string stream = std::string("\x03\x03", 2) + std::string("\x02\x00\x02/x", 5) +
                               std::string("\x01\x00\x04\x00\x00\x00\x00", 7) +
                               std::string("\x00\x00\x04\x00\x00\x00\x04", 7);
    UiStreamParser parser;
    parser.Feed(stream.data(), stream.size());
    const std::vector<UiMessage> messages = ParseAll(parser);
    ASSERT_EQ(messages.size(), 1u);
    ExpectMessage(messages[0], UiMessage::kFileEvent, EV_RENAME, "/x");
}

// name labels the trace, bytes are placed between two valid status messages, and error is the
// exact text that error() must give.
struct MalformedCase {
    const char* name;
    std::string bytes;
    const char* error;
};

TEST(UiStreamParser, MalformedStreamsAreDescribedAndEndTheReading) {
    // Valid event type and reserved fields, reused so that the later cases get past the earlier
    // checks.
    const std::string field_type = std::string("\x00\x00\x04\x00\x00\x00\x01", 7);
    const std::string field_reserved = std::string("\x01\x00\x04\x00\x00\x00\x00", 7);
    const std::vector<MalformedCase> cases = {
        {"unknown type", std::string("\x07\x00\x04\x00\x00\x00\x00", 7), "unknown message type 7"},
        {"status length", std::string("\x01\x00\x05\x00\x00\x00\x0b\x00", 8),
         "status message of length 5 (expected 4)"},
        {"termination length", std::string("\x65\xff\xff", 3), "termination message of length 65535 (expected 4)"},
        {"session over the limit", std::string("\x64\x20\x01", 3),
         "session registration of length 8193, over the limit of 8192"},
        {"field count", std::string("\x03\x04", 2), "file event with 4 fields (expected 3)"},
        {"field id", std::string("\x03\x03\x07\x00\x04", 5), "file event field id 7 unknown"},
        {"field repeated", std::string("\x03\x03", 2) + field_type + field_type, "file event event type field repeated"},
        {"type field length", std::string("\x03\x03\x00\x00\x03", 5),
         "file event event type field of length 3 (expected 4)"},
        {"path over the limit", std::string("\x03\x03", 2) + field_type + field_reserved + "\x02\xff\xff",
         "file event path of length 65535, over the limit of 8192"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        UiStreamParser parser;
        // The status before the bad bytes must come out; the status after them must never come
        // out.
        const std::string stream = UiStatus(10) + c.bytes + UiStatus(11);
        parser.Feed(stream.data(), stream.size());
        UiMessage message;
        ASSERT_EQ(parser.Next(message), Result::kMessage);
        EXPECT_EQ(parser.Next(message), Result::kMalformed);
        EXPECT_EQ(parser.error(), c.error);
        // Nothing after the fault is taken for a message.
        parser.Feed(stream.data(), stream.size());
        EXPECT_EQ(parser.Next(message), Result::kMalformed);
        EXPECT_EQ(parser.EndOfStreamProblem(), "");
    }
}

TEST(UiStreamParser, AStreamCutInsideAMessageSaysSo) {
    const std::string whole = UiStatus(10) + UiFileEvent(EV_ADD, "/some/path");
    UiStreamParser parser;
    parser.Feed(whole.data(), whole.size() - 3);
    EXPECT_EQ(ParseAll(parser).size(), 1u);
    // The status came through whole, so the 26 counts only the file event's bytes that arrived,
    // three short of the whole message.
    EXPECT_EQ(parser.EndOfStreamProblem(), "stream ended in the middle of a message (type 3, 26 bytes received)");
}

}  // namespace
