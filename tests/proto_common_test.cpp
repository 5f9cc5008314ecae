/*
 * Tests the shared protocol layer: error and response tables, the fixed message header, typed
 * sections, variable-length data, encoded strings and credential masking in debug logs. Each test
 * writes through one end of a ChannelPair or RawPeer and reads or inspects the other end. Channel
 * writes stay buffered until FlushWrite, so every write is flushed before the other side reads.
 * ProtoInit sets the version that later headers carry, and that setting persists across tests in
 * the process.
 */
#include "ErrorCodes.h"
#include "Logger.h"
#include "PassCodec.h"
#include "ProtoCommon.h"
#include "SocketPeer.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected messages for -6 and 6 are the same, so the message lookup treats a code and its
// negation alike. Codes past the table fall back to "Unknown error", and that includes INT32_MIN,
// whose negation does not fit in an int.
TEST(ErrorCodes, MessagesAndServerCodes) {
    EXPECT_STREQ(GetErrorString(0), "Successful");
    EXPECT_STREQ(GetErrorString(-6), "Authentication failure");
    EXPECT_STREQ(GetErrorString(6), "Authentication failure");
    EXPECT_STREQ(GetErrorString(-17), "Sync Folder is miss");
    EXPECT_STREQ(GetErrorString(18), "Unknown error");
    EXPECT_STREQ(GetErrorString(INT32_MIN), "Unknown error");

    // Server response code -> error code, for every defined response.
    const int expected[] = {-3, 0,  -7,  -7, -12, -13, -6, -6, -5, -8, -10, -11,
                            -6, -14, -15, -16, -3, -3, -10, -6, -6, -14, -14};
    // Responses 0 to 22 are each compared with the table above. Responses 23 and 255 lie past it
    // and map to -3, the same code as response 0.
    for (int response = 0; response < 23; ++response)
        EXPECT_EQ(ProtoResp2ErrorCode(response), expected[response]) << "response " << response;
    EXPECT_EQ(ProtoResp2ErrorCode(23), -3);
    EXPECT_EQ(ProtoResp2ErrorCode(255), -3);

    // Command 19 has a name; command 21 gets the fallback string, as protocol error 5 does.
    EXPECT_STREQ(ProtoCmd2String(19), "SCMD_EVT_RECV_2");
    EXPECT_STREQ(ProtoCmd2String(21), "Unknown command");
    EXPECT_STREQ(ProtoGetErroString(4), "Protocol aborted due to invalid argument");
    EXPECT_STREQ(ProtoGetErroString(5), "Unknown protocol error");
    // Section attributes exist for ids 1 to 41 as checked here; ids 0 and 42 return null, and id
    // 41 carries the name shown.
    EXPECT_EQ(ProtoGetSecAttr(0), nullptr);
    EXPECT_EQ(ProtoGetSecAttr(42), nullptr);
    EXPECT_STREQ(ProtoGetSecAttr(41)->name, "ZPROTO_ID_PROTO_VERSION_2");
}

TEST(ProtoHeader, BytesOnTheWire) {
    RawPeer pair;
    // The expected eight bytes belong to version 40, length 0 and SCMD_EVT_PULL; changing any of
    // these inputs changes the bytes on the wire.
    ProtoInit(40);
    ASSERT_EQ(ProtoWriteHeader(pair.channel, 0, SCMD_EVT_PULL), 0);
    ASSERT_EQ(pair.channel.FlushWrite(0), 0);
    EXPECT_EQ(ReadRaw(pair.peer.get(), 8), std::string("\x25\x52\x18\x14\x28\x06\x00\x00", 8));
}

TEST(ProtoHeader, RoundTripSetsMessageTimeout) {
    ChannelPair pair;
    ProtoInit(30);
    ASSERT_EQ(ProtoWriteHeader(pair.client, 7, SCMD_AUTH_2), 0);
    ASSERT_EQ(pair.client.FlushWrite(0), 0);
    uint16_t length = 0;
    uint8_t command = 0, version = 0;
    // Reading a header also switches the server channel's timeout to kProtoMessageTimeout, so the
    // body of the message is read under that limit.
    ASSERT_EQ(ProtoReadHeader(pair.server, length, command, version), 0);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(command, SCMD_AUTH_2);
    EXPECT_EQ(version, 30);
    EXPECT_EQ(pair.server.TimeoutGet(), kProtoMessageTimeout);
    // Puts the default version back, because the value from ProtoInit carries over into later
    // tests.
    ProtoInit(kProtoDefaultVersion);
}

TEST(ProtoHeader, WrongMagicIsConsumedWholeThenRefused) {
    RawPeer pair;
    // These bytes differ from a valid header in one byte and are followed by 'Z'. The reader takes
    // all eight header bytes before it refuses with -5, so the next byte it reads is 'Z' and not a
    // byte left over from the header.
    WriteRaw(pair.peer.get(), std::string("\x25\x52\x18\x15\x28\x06\x00\x00Z", 9));
    uint16_t length = 0;
    uint8_t command = 0, version = 0;
    EXPECT_EQ(ProtoReadHeader(pair.channel, length, command, version), -5);
    uint8_t next = 0;
    ASSERT_EQ(pair.channel.ReadByte(next), 0);
    EXPECT_EQ(next, 'Z');
}

// One value of the right kind for every section id, written and read back.
TEST(ProtoSection, EverySectionRoundTrips) {
    ChannelPair pair;
    // Each section is written according to its width. A fixed section is consumed as one id byte
    // plus its value, so a width of 4 gives 5. A width of 0 means variable text with a 2-byte
    // length, which consumes size + 3.
    for (uint8_t id = 1; id <= kProtoLastSectionId; ++id) {
        const ProtoSecAttr* attr = ProtoGetSecAttr(id);
        ASSERT_NE(attr, nullptr);
        SCOPED_TRACE(attr->name);
        int consumed = 0;
        switch (attr->width) {
            case 1: {
                uint8_t out = 0;
                // Adding 100 keeps the value different from the id, so reading the id back as the
                // value would fail the check.
                ASSERT_EQ(ProtoWriteSection(pair.client, id, static_cast<uint8_t>(id + 100)), 0);
                ASSERT_EQ(pair.client.FlushWrite(0), 0);
                consumed = ProtoReadSection(pair.server, id, out);
                EXPECT_EQ(out, id + 100);
                break;
            }
            case 4: {
                uint32_t out = 0;
                ASSERT_EQ(ProtoWriteSection(pair.client, id, 0xdeadbe00u + id), 0);
                ASSERT_EQ(pair.client.FlushWrite(0), 0);
                consumed = ProtoReadSection(pair.server, id, out);
                EXPECT_EQ(out, 0xdeadbe00u + id);
                break;
            }
            case 8: {
                uint64_t out = 0;
                ASSERT_EQ(ProtoWriteSection(pair.client, id, static_cast<uint64_t>(0x0102030405060700ULL + id)), 0);
                ASSERT_EQ(pair.client.FlushWrite(0), 0);
                consumed = ProtoReadSection(pair.server, id, out);
                EXPECT_EQ(out, 0x0102030405060700ULL + id);
                break;
            }
            default: {
                const std::string text = std::string("value of ") + attr->name;
                std::string out;
                ASSERT_EQ(ProtoWriteSection(pair.client, id, text), 0);
                ASSERT_EQ(pair.client.FlushWrite(0), 0);
                consumed = ProtoReadSection(pair.server, id, out);
                EXPECT_EQ(out, text);
                EXPECT_EQ(consumed, static_cast<int>(text.size()) + 3);
                // continue skips the fixed-width check at the bottom of the loop, because the text
                // case has already checked its own count.
                continue;
            }
        }
        EXPECT_EQ(consumed, 1 + attr->width);
    }
}

TEST(ProtoSection, KindMismatchesAreProtocolErrors) {
    RawPeer pair;
    // No section has the uint16_t kind, so every id fails with -5, including 0 and the id one past
    // the last. The text and number mismatches below fail as well, and none of the refused writes
    // leaves bytes buffered.
    for (uint8_t id = 0; id <= kProtoLastSectionId + 1; ++id)
        EXPECT_EQ(ProtoWriteSection(pair.channel, id, static_cast<uint16_t>(1)), -5) << int(id);
    EXPECT_EQ(ProtoWriteSection(pair.channel, ZPROTO_ID_SEQID, std::string("text")), -5);
    EXPECT_EQ(ProtoWriteSection(pair.channel, ZPROTO_ID_PATH, static_cast<uint32_t>(1)), -5);
    uint64_t value = 0;
    // The read is refused for the kind mismatch alone; nothing was written to the peer for it to
    // read.
    EXPECT_EQ(ProtoReadSection(pair.channel, ZPROTO_ID_SEQID, value), -5);
    EXPECT_EQ(pair.channel.PendingWriteGet(), 0u);
}

// The encoders store exactly what the writers put on the wire, for every
// section of their kind, and refuse every other id.
TEST(ProtoSection, EncodersMatchTheWriters) {
    constexpr uint32_t kValue = 0x01020304;
    const std::string data(300, 'v');
    // A fresh RawPeer for each id keeps the bytes from earlier ids out of the comparison. stored
    // is big enough for either encoding and is reused for both.
    for (uint8_t id = 0; id <= kProtoLastSectionId + 1; ++id) {
        const ProtoSecAttr* attr = ProtoGetSecAttr(id);
        uint8_t stored[8];
        RawPeer pair;
        // Only sections with a width of 4 accept a 32-bit value. For those, the encoder's bytes
        // must equal what the writer flushes; every other id, including 0 and last + 1, returns
        // -5.
        const int fixed = ProtoEncodeSection(stored, id, kValue);
        if (attr && attr->width == 4) {
            ASSERT_EQ(fixed, static_cast<int>(kProtoSection32Size)) << int(id);
            ASSERT_EQ(ProtoWriteSection(pair.channel, id, kValue), 0);
            ASSERT_EQ(pair.channel.FlushWrite(0), 0);
            EXPECT_EQ(ReadRaw(pair.peer.get(), kProtoSection32Size),
                      std::string(reinterpret_cast<char*>(stored), kProtoSection32Size)) << int(id);
        } else {
            EXPECT_EQ(fixed, -5) << int(id);
        }
        // Only the head, the id plus a 2-byte length, is encoded. The writer then sends that head
        // followed by the 300 data bytes, so the expected wire bytes are the head and then the
        // data.
        const int head = ProtoEncodeVarHead(stored, id, static_cast<uint16_t>(data.size()));
        if (attr && attr->width == 0) {
            ASSERT_EQ(head, static_cast<int>(kProtoVarHeadSize)) << int(id);
            ASSERT_EQ(ProtoWriteSection(pair.channel, id, data.data(), static_cast<int32_t>(data.size())), 0);
            ASSERT_EQ(pair.channel.FlushWrite(0), 0);
            EXPECT_EQ(ReadRaw(pair.peer.get(), kProtoVarHeadSize + data.size()),
                      std::string(reinterpret_cast<char*>(stored), kProtoVarHeadSize) + data) << int(id);
        } else {
            EXPECT_EQ(head, -5) << int(id);
        }
    }
}

TEST(ProtoSection, UnexpectedIdLeavesValueUnread) {
    RawPeer pair;
    // The id byte belongs to a section other than ZPROTO_ID_SID. The reader consumes only that
    // byte before refusing with -5, and the 4-byte value 5 is still there for ReadInt32.
    WriteRaw(pair.peer.get(), "\x0c" + BigEndian(5, 4));
    uint64_t sync_id = 0;
    EXPECT_EQ(ProtoReadSection(pair.channel, ZPROTO_ID_SID, sync_id), -5);
    uint32_t rest = 0;
    ASSERT_EQ(pair.channel.ReadInt32(rest), 0);
    EXPECT_EQ(rest, 5u);
}

TEST(ProtoVarData, CapacityBoundsBothSides) {
    ChannelPair pair;
    const std::string largest(kProtoMaxTextLength, 'a');
    ASSERT_EQ(ProtoWriteSection(pair.client, ZPROTO_ID_PATH, largest), 0);
    ASSERT_EQ(pair.client.FlushWrite(0), 0);
    std::string out;
    // A text of exactly the maximum length is accepted; the count of 8192 + 3 is the id byte, the
    // 2-byte length and the 8192 text bytes.
    EXPECT_EQ(ProtoReadSection(pair.server, ZPROTO_ID_PATH, out), 8192 + 3);
    EXPECT_EQ(out, largest);

    // The writer refuses before anything of the section is buffered.
    const std::string too_long(kProtoMaxTextLength + 1, 'b');
    // One byte over the maximum is refused with -4 by the plain data writer, by the text writer
    // and by the pointer writer. Null data with a nonzero length and a negative length are refused
    // with -4 too.
    EXPECT_EQ(ProtoWriteVarData(pair.client, too_long.data(), static_cast<int32_t>(too_long.size())), -4);
    EXPECT_EQ(ProtoWriteSection(pair.client, ZPROTO_ID_PATH, too_long), -4);
    EXPECT_EQ(ProtoWriteSection(pair.client, ZPROTO_ID_DELTADATA, too_long.data(), 8193), -4);
    EXPECT_EQ(pair.client.PendingWriteGet(), 0u);
    EXPECT_EQ(ProtoWriteVarData(pair.client, nullptr, 1), -4);
    EXPECT_EQ(ProtoWriteVarData(pair.client, "x", -1), -4);

    // The reader refuses a length above its capacity.
    RawPeer raw;
    // The announced length of 8193 is above the buffer's 8192, so the reader returns -5. A null
    // buffer or a capacity of zero returns -4 instead.
    WriteRaw(raw.peer.get(), BigEndian(8193, 2) + std::string(8193, 'c'));
    char buffer[8192];
    EXPECT_EQ(ProtoReadVarData(raw.channel, buffer, sizeof(buffer)), -5);
    EXPECT_EQ(ProtoReadVarData(raw.channel, nullptr, 10), -4);
    EXPECT_EQ(ProtoReadVarData(raw.channel, buffer, 0), -4);
}

// A text ends at a zero byte; a path keeps it, so that the path checks
// refuse it instead of taking the entry its first bytes name. Either way the
// whole value is consumed.
TEST(ProtoVarData, TextEndsAtZeroByteAPathKeepsItAndTheWholeValueIsConsumed) {
    // Every case sends the same five bytes with a zero byte in the middle, followed by a 1-byte
    // RES section with the value 9. The CLIENT and VIEW_NAME texts stop at the zero; PATH keeps
    // all five bytes.
    const struct {
        uint8_t id;
        std::string read;
    } cases[] = {
        {ZPROTO_ID_CLIENT, "ab"},
        {ZPROTO_ID_VIEW_NAME, "ab"},
        {ZPROTO_ID_PATH, std::string("ab\0cd", 5)},
    };
    for (const auto& c : cases) {
        RawPeer pair;
        WriteRaw(pair.peer.get(), std::string(1, static_cast<char>(c.id)) + BigEndian(5, 2) +
                                      std::string("ab\0cd", 5) + "\x01\x09");
        std::string text;
        // 8 is 1 id byte, 2 length bytes and all 5 value bytes, so the read consumes the bytes
        // after the zero as well. The RES section that follows therefore reads cleanly as 2 bytes
        // with the value 9.
        EXPECT_EQ(ProtoReadSection(pair.channel, c.id, text), 8) << int(c.id);
        EXPECT_EQ(text, c.read) << int(c.id);
        uint8_t code = 0;
        EXPECT_EQ(ProtoReadSection(pair.channel, ZPROTO_ID_RES, code), 2) << int(c.id);
        EXPECT_EQ(code, 9);
    }
}

TEST(ProtoVarData, TruncatedValueIsAnIOError) {
    RawPeer pair;
    // The section announces 10 bytes, but only 3 arrive before the peer closes. The result is the
    // I/O error -2, and the output string keeps its old contents.
    WriteRaw(pair.peer.get(), "\x07" + BigEndian(10, 2) + "abc");
    pair.peer.reset();
    std::string text = "unchanged";
    EXPECT_EQ(ProtoReadSection(pair.channel, ZPROTO_ID_PATH, text), -2);
    EXPECT_EQ(text, "unchanged");
}

class ProtoLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The debug file turns on level 7 for both protocol modules, so section reads and writes
        // are written to log_.
        debug_ = dir_.Write("debug", "proto_common_debug=7\nproto_client_debug=7\n");
        log_ = dir_ / "log";
        Logger::Initialize(Logger::TYPE_FILE, log_, debug_, 2);
    }
    // Destroy lets the next test's Initialize start a fresh logger.
    void TearDown() override { Logger::Destroy(); }
    std::string LogText() const { return ReadFileText(log_); }

    TestDir dir_;
    std::string debug_, log_;
};

// Passwords and session ids are credentials: debug lines name the section
// but never show the value.
TEST_F(ProtoLog, CredentialsAreMaskedInDebugLines) {
    ChannelPair pair;
    const std::string password = "pa55-Secret";
    const std::string session = "session-bearer-token";
    // The password goes through the encoded writer and decoded reader, and the session as a plain
    // section. The visible path shows that section values do reach the log, so the absence of the
    // credentials below means something.
    ASSERT_EQ(ProtoWriteEncSection(pair.client, ZPROTO_ID_PASSWD, password), 0);
    ASSERT_EQ(ProtoWriteSection(pair.client, ZPROTO_ID_SESSION, session), 0);
    ASSERT_EQ(ProtoWriteSection(pair.client, ZPROTO_ID_PATH, std::string("/visible/path")), 0);
    ASSERT_EQ(pair.client.FlushWrite(0), 0);

    std::string plain, received_session, path;
    // The decoded read returns the length of the plain password, 11 here, rather than the number
    // of bytes consumed.
    EXPECT_EQ(ProtoReadDecSection(pair.server, ZPROTO_ID_PASSWD, plain), static_cast<int>(password.size()));
    EXPECT_EQ(plain, password);
    ASSERT_GT(ProtoReadSection(pair.server, ZPROTO_ID_SESSION, received_session), 0);
    EXPECT_EQ(received_session, session);
    ASSERT_GT(ProtoReadSection(pair.server, ZPROTO_ID_PATH, path), 0);

    const std::string log = LogText();
    std::string encoded;
    // The encoded form of the password must be missing from the log as well, because it is what
    // actually crosses the wire.
    SyncPassEnc(password, encoded);
    EXPECT_NE(log.find("ZPROTO_ID_PASSWD"), std::string::npos);
    EXPECT_NE(log.find("ZPROTO_ID_SESSION"), std::string::npos);
    EXPECT_NE(log.find("/visible/path"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(encoded), std::string::npos);
    EXPECT_EQ(log.find(session), std::string::npos);
}

TEST(ProtoEncString, TravelsEncoded) {
    RawPeer pair;
    ASSERT_EQ(ProtoWriteEncString(pair.channel, "hunter2"), 0);
    ASSERT_EQ(pair.channel.FlushWrite(0), 0);
    std::string expected;
    SyncPassEnc("hunter2", expected);
    // The wire carries a 2-byte big-endian length followed by SyncPassEnc's output, and never the
    // plain text.
    EXPECT_EQ(ReadRaw(pair.peer.get(), expected.size() + 2), BigEndian(expected.size(), 2) + expected);
}

}  // namespace
