/*
 * Tests IPC_Channel, a static channel that connects out to a UI listening on a loopback port,
 * registers a session, and sends status, error and file-event messages as byte frames. The fixture
 * calls Initialize in SetUp, checks the registration bytes on the accepted socket, and calls
 * Destroy in TearDown. Tests compare raw bytes read from the socket, and also cover refusals (-4),
 * the end-of-connection message, and running with no UI listening (-2).
 */
#include "IPC_Channel.h"
#include "SocketPeer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kSession = "0123456789abcdef";

// A UI listening on a free loopback port, connected by Initialize.
class UIChannel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(IPC_Channel::Initialize(kSession, listener_.port()), 0);
        ui_ = listener_.Accept();
        ASSERT_TRUE(ui_.valid());
        // Registration is one byte, a two-byte big-endian length and the session; with a 16-byte
        // session that is 19 bytes.
        const std::string registration = ReadRaw(ui_.get(), 3 + kSession.size());
        EXPECT_EQ(registration, std::string("\x64", 1) + BigEndian(kSession.size(), 2) + kSession);
    }
    void TearDown() override { IPC_Channel::Destroy(); }

    LoopbackListener listener_;
    UniqueFd ui_;
};

TEST_F(UIChannel, StatusAndErrorReports) {
    EXPECT_EQ(IPC_Channel::WriteEvent(11), 0);
    EXPECT_EQ(ReadRaw(ui_.get(), 7), std::string("\x01\x00\x04\x00\x00\x00\x0b", 7));
    EXPECT_EQ(IPC_Channel::WriteEvent(-9), 0);
    // -9 is sent as its 32-bit two's-complement form ff ff ff f7. A positive value uses a
    // different first byte from zero or a negative one.
    EXPECT_EQ(ReadRaw(ui_.get(), 7), std::string("\x02\x00\x04\xff\xff\xff\xf7", 7));
    EXPECT_EQ(IPC_Channel::WriteEvent(0), 0);
    EXPECT_EQ(ReadRaw(ui_.get(), 7), std::string("\x02\x00\x04\x00\x00\x00\x00", 7));
    EXPECT_EQ(IPC_Channel::WriteEvent(5), -4);
    // 5 is refused with -4 and nothing reaches the socket.
    EXPECT_EQ(Available(ui_.get(), 100), 0u);
}

TEST_F(UIChannel, FileEventBytes) {
    Event event;
    event.type = EV_REMOVE;
    event.path = "/folder/file-20b.txt";
    ASSERT_EQ(event.path.size(), 20u);
    ASSERT_EQ(IPC_Channel::WriteFileEvent(event), 0);
    const std::string expected = std::string("\x03\x03", 2) +
                                 std::string("\x00\x00\x04\x00\x00\x00\x02", 7) +
                                 std::string("\x01\x00\x04\x00\x00\x00\x00", 7) +
                                 std::string("\x02\x00\x14", 3) + event.path;
    // 39 = 2 + 7 + 7 + 3 + 20, where 0x14 is the 20-byte path length.
    ASSERT_EQ(expected.size(), 39u);
    EXPECT_EQ(ReadRaw(ui_.get(), 39), expected);
}

// A path too long for one field sends nothing at all, so the UI's stream
// stays aligned for the next message.
TEST_F(UIChannel, OverlongPathIsRefusedWhole) {
    Event event;
    event.type = EV_ADD;
    event.path = "/" + std::string(IPC_Channel::kMaxValueLength, 'p');
    EXPECT_EQ(IPC_Channel::WriteFileEvent(event), -4);
    EXPECT_EQ(IPC_Channel::WriteEvent(10), 0);
    EXPECT_EQ(ReadRaw(ui_.get(), 7), std::string("\x01\x00\x04\x00\x00\x00\x0a", 7));

    event.path = "/" + std::string(IPC_Channel::kMaxValueLength - 1, 'q');
    ASSERT_EQ(IPC_Channel::WriteFileEvent(event), 0);
    // 19 bytes precede the path, so a path of exactly kMaxValueLength is accepted.
    EXPECT_EQ(ReadRaw(ui_.get(), 19 + event.path.size()).substr(19), event.path);
}

// Tasks still stopping after the end report nothing more: the UI reads the
// end last.
TEST_F(UIChannel, TerminationThenClose) {
    EXPECT_EQ(IPC_Channel::Terminate_connection(), 0);
    EXPECT_EQ(IPC_Channel::WriteEvent(11), 0);
    Event event;
    event.path = "/late";
    EXPECT_EQ(IPC_Channel::WriteFileEvent(event), 0);
    EXPECT_EQ(IPC_Channel::Destroy(), 0);
    // After Terminate_connection, writes still return 0 but add nothing; the stream holds only the
    // end message.
    EXPECT_EQ(ReadToEnd(ui_.get()), std::string("\x65\x00\x04\x00\x00\x00\x0a", 7));
}

TEST(UIChannelAbsent, DaemonRunsOnWithoutUI) {
    int port;
    {
        LoopbackListener closed;
        port = closed.port();
    }
    // The listener was closed, so no UI is on the port, yet Initialize returns 0 and later writes
    // return -2.
    EXPECT_EQ(IPC_Channel::Initialize(kSession, port), 0);
    EXPECT_EQ(IPC_Channel::WriteEvent(11), -2);
    Event event;
    event.path = "/x";
    EXPECT_EQ(IPC_Channel::WriteFileEvent(event), -2);
    EXPECT_EQ(IPC_Channel::Terminate_connection(), -2);
    EXPECT_EQ(IPC_Channel::Destroy(), 0);
}

}  // namespace
