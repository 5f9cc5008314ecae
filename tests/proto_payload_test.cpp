/*
 * Tests record serialization (object ids, metadata, views, versions) and file payloads. A payload
 * is a type section, a total-length section, then numbered data blocks of at most
 * kPayloadBlockSize bytes. A sender runs on a PeerThread while the test reads, so writing and
 * reading go on together. BlockSizes walks the raw stream and records the block boundaries.
 * Parameterized sizes around block and batch boundaries cover the client and server variants.
 * Further tests cover missing, changing, malformed and truncated input and targets that cannot be
 * written.
 */
#include "ErrorCodes.h"
#include "PayloadBatch.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"
#include "ProtoRecords.h"
#include "SocketPeer.h"
#include "TestDir.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The bytes depend on their position, for example 3, 10, 17 for i = 0, 1, 2, and i = 37 gives 262
// & 0xff = 6. Moved or dropped data therefore changes the content.
std::string Content(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

TEST(ProtoRecords, RoundTrip) {
    ChannelPair pair;
    ObjectID id{77, "/a/b.txt"};
    ObjectMetadata metadata{1700000000, 1234567890123ULL, "31d6cfe0d16ae931b73c59d7e0c089c0"};
    CommonAttributeBlock block{42};
    View view{9, "Team view"};
    ProtocolVersion protocol;
    protocol.major_number = 4;
    protocol.minor_number = 1;
    protocol.patch_number = 12;
    FilterVersion filter;
    filter.major_number = 3;
    filter.minor_number = 0;
    filter.patch_number = 10;
    ASSERT_EQ(ProtoWriteObjectId(pair.client, id), 0);
    ASSERT_EQ(ProtoWriteObjectMetadata(pair.client, metadata), 0);
    ASSERT_EQ(ProtoWriteCommonAttributeBlock(pair.client, block), 0);
    ASSERT_EQ(ProtoWriteView(pair.client, view), 0);
    ASSERT_EQ(ProtoWriteProtocolVersion(pair.client, protocol), 0);
    ASSERT_EQ(ProtoWriteFilterVersion(pair.client, filter), 0);
    ASSERT_EQ(pair.client.FlushWrite(0), 0);

    ObjectID id_in;
    ObjectMetadata metadata_in;
    CommonAttributeBlock block_in;
    View view_in;
    ProtocolVersion protocol_in;
    FilterVersion filter_in;
    ASSERT_EQ(ProtoReadObjectId(pair.server, id_in), 0);
    ASSERT_EQ(ProtoReadObjectMetadata(pair.server, metadata_in), 0);
    ASSERT_EQ(ProtoReadCommonAttributeBlock(pair.server, block_in), 0);
    ASSERT_EQ(ProtoReadView(pair.server, view_in), 0);
    ASSERT_EQ(ProtoReadProtocolVersion(pair.server, protocol_in), 0);
    ASSERT_EQ(ProtoReadFilterVersion(pair.server, filter_in), 0);
    EXPECT_EQ(id_in.sync_id, 77u);
    EXPECT_EQ(id_in.path, "/a/b.txt");
    EXPECT_EQ(metadata_in.mtime, metadata.mtime);
    EXPECT_EQ(metadata_in.size, metadata.size);
    EXPECT_EQ(metadata_in.checksum, metadata.checksum);
    EXPECT_EQ(block_in.mtime, 42u);
    EXPECT_EQ(view_in.id, 9u);
    EXPECT_EQ(view_in.name, "Team view");
    EXPECT_EQ(protocol_in.major_number, 4u);
    EXPECT_EQ(protocol_in.minor_number, 1u);
    EXPECT_EQ(protocol_in.patch_number, 12u);
    EXPECT_EQ(filter_in.patch_number, 10u);
}

TEST(ProtoRecords, MetadataSendsSizeBeforeTime) {
    RawPeer pair;
    ASSERT_EQ(ProtoWriteObjectMetadata(pair.channel, ObjectMetadata{5, 6, "h"}), 0);
    ASSERT_EQ(pair.channel.FlushWrite(0), 0);
    // The size goes first as an 8-byte value, then the 4-byte time, then the checksum as text with
    // a 2-byte length.
    const std::string expected = "\x12" + BigEndian(6, 8) + "\x11" + BigEndian(5, 4) + "\x10" + BigEndian(1, 2) + "h";
    EXPECT_EQ(ReadRaw(pair.peer.get(), expected.size()), expected);
}

// A version text must be exactly three dot-separated decimal numbers, each within 32 bits:
// 4294967295 passes and 4294967296 fails. A missing part, an extra part, an empty part, letters, a
// trailing space or a 33-digit text all give -5.
TEST(ProtoRecords, VersionTextMustBeThreeNumbers) {
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {"3.0.10", 0}, {"1.2", -5}, {"1.2.3.4", -5}, {"1..3", -5}, {"a.b.c", -5}, {"1.2.3 ", -5},
        {"4294967296.0.0", -5}, {"4294967295.0.0", 0}, {std::string(33, '1'), -5},
    };
    for (const Case& c : cases) {
        RawPeer pair;
        WriteRaw(pair.peer.get(), "\x29" + BigEndian(c.text.size(), 2) + c.text);
        ProtocolVersion version;
        EXPECT_EQ(ProtoReadProtocolVersion(pair.channel, version), c.result) << c.text;
    }
}

// Walks a payload as it is on the wire, returning the block sizes.
std::vector<uint32_t> BlockSizes(int fd, uint64_t& total) {
    Channel channel(Channel::kDefaultCapacity, kTestInterval);
    // The channel gets its own dup of the descriptor, so closing the channel leaves the test's
    // peer open.
    channel.Open(dup(fd), false, true);
    uint8_t type = 0;
    // The type section is 2 bytes (id plus 1) and the total-length section is 9 bytes (id plus 8).
    EXPECT_EQ(ProtoReadSection(channel, ZPROTO_ID_DELTATYPE, type), 2);
    EXPECT_EQ(ProtoReadSection(channel, ZPROTO_ID_DELTALEN, total), 9);
    std::vector<uint32_t> sizes;
    channel.SetTimeout(0);
    uint8_t buffer[kPayloadBlockSize];
    // Block ids must count up from 0. The walk ends at the first failed read of a block id, which
    // is what happens once the sender has closed.
    for (uint32_t expected_id = 0;; ++expected_id) {
        uint32_t id = 0, length = 0;
        if (ProtoReadSection(channel, ZPROTO_ID_DELTAID, id) < 0) break;
        EXPECT_EQ(id, expected_id);
        EXPECT_GT(ProtoReadSection(channel, ZPROTO_ID_DELTADATA, buffer, sizeof(buffer), length), 0);
        sizes.push_back(length);
    }
    return sizes;
}

struct PayloadCase {
    size_t size;
    std::vector<uint32_t> blocks;
};

class PayloadSizes : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadSizes, BlocksOnTheWire) {
    const PayloadCase& c = GetParam();
    TestDir dir;
    const std::string path = dir.Write("file", Content(c.size));
    RawPeer pair;
    int sent = -100;
    PeerThread sender([&] {
        sent = ProtoWriteFile(pair.channel, kPayloadDelta, path);
        // Closing after the payload makes the walker's next id read fail, which ends the walk.
        pair.channel.Close();
    });
    uint64_t total = 0;
    // For a client sender, a size that is a whole number of blocks ends with an extra empty block,
    // as in Blocks(1, 0) giving {8192, 0}. A size of 0 sends no blocks at all.
    EXPECT_EQ(BlockSizes(pair.peer.get(), total), c.blocks);
    sender.Join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(total, c.size);
}

TEST_P(PayloadSizes, RoundTrip) {
    const PayloadCase& c = GetParam();
    TestDir dir;
    const std::string content = Content(c.size);
    const std::string path = dir.Write("file", content);
    ChannelPair pair;
    int sent = -100;
    PeerThread sender([&] { sent = ProtoWriteFile(pair.client, kPayloadDelta, path); });
    uint8_t type = 0xff;
    ASSERT_EQ(ProtoReadFile(pair.server, type, dir / "copy"), 0);
    sender.Join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(type, kPayloadDelta);
    EXPECT_TRUE(ReadFileText(dir / "copy") == content);
}

// A received file is the user's alone until it is installed, whatever the
// umask of the process.
TEST(ProtoPayload, AReceivedFileIsPrivate) {
    TestDir dir;
    const std::string path = dir.Write("file", Content(5000));
    ChannelPair pair;
    PeerThread sender([&] { ProtoWriteFile(pair.client, kPayloadPlain, path); });
    // With umask 0 a default create mode would not be reduced, yet the copy must still be 0600.
    // The umask is restored before any ASSERT can return early.
    const mode_t umask_before = umask(0);
    uint8_t type = 0xff;
    const int result = ProtoReadFile(pair.server, type, dir / "copy");
    umask(umask_before);
    sender.Join();
    ASSERT_EQ(result, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The server's sender stops at the size: the client's reader would take
// an empty block after it for the next item.
TEST_P(PayloadSizes, ServerSenderEndsAtTheSize) {
    const PayloadCase& c = GetParam();
    std::vector<uint32_t> expected = c.blocks;
    // The server's sender sends no trailing empty block, so that entry is dropped from the
    // expectation: {8192, 0} becomes {8192}.
    if (!expected.empty() && expected.back() == 0) expected.pop_back();
    TestDir dir;
    UniqueFd file(open(dir.Write("file", Content(c.size)).c_str(), O_RDONLY));
    RawPeer pair;
    int sent = -100;
    PeerThread sender([&] {
        // This variant takes an open descriptor instead of a path.
        sent = ProtoWriteFile(pair.channel, kPayloadPlain, file.get());
        pair.channel.Close();
    });
    uint64_t total = 0;
    EXPECT_EQ(BlockSizes(pair.peer.get(), total), expected);
    sender.Join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(total, c.size);
}

// The server's receiver reads the client's empty block too, so what
// follows the payload is read in step.
TEST_P(PayloadSizes, ServerReceiverStaysInStep) {
    const PayloadCase& c = GetParam();
    TestDir dir;
    const std::string content = Content(c.size);
    const std::string path = dir.Write("file", content);
    ChannelPair pair;
    constexpr uint32_t kNext = 77;
    PeerThread sender([&] {
        ProtoWriteFile(pair.client, kPayloadDelta, path);
        ProtoWriteSection(pair.client, ZPROTO_ID_ALIVE, kNext);
        pair.client.FlushWrite(0);
    });
    UniqueFd copy(open((dir / "copy").c_str(), O_WRONLY | O_CREAT, 0600));
    uint8_t type = 0xff;
    std::string observed;
    const auto observe = [&](const uint8_t* data, size_t n) {
        observed.append(reinterpret_cast<const char*>(data), n);
    };
    // The receiver writes to a descriptor the caller opened, caps the data at c.size and hands
    // each written piece to observe. The ALIVE section must then read 5 bytes (id plus 4), which
    // shows that the client's empty block was consumed.
    ASSERT_EQ(ProtoReadClientFile(pair.server, type, copy.get(), c.size, observe), 0);
    uint32_t next = 0;
    EXPECT_EQ(ProtoReadSection(pair.server, ZPROTO_ID_ALIVE, next), 5);
    EXPECT_EQ(next, kNext);
    EXPECT_EQ(type, kPayloadDelta);
    EXPECT_TRUE(ReadFileText(dir / "copy") == content);
    EXPECT_TRUE(observed == content);
}

// |full| blocks of 8192 bytes, then one of |last| bytes.
PayloadCase Blocks(size_t full, uint32_t last) {
    // For example, Blocks(12, 1696) is 12 * 8192 + 1696 = 100000 bytes, listed as twelve 8192
    // entries and then 1696. Blocks(1, 0) lists a final 0.
    PayloadCase c{full * 8192 + last, std::vector<uint32_t>(full, 8192)};
    c.blocks.push_back(last);
    return c;
}

// Blocks leave and arrive in batches: sizes around a batch too.
constexpr size_t kBatch = kPayloadBlocksPerBatch;
INSTANTIATE_TEST_SUITE_P(Sizes, PayloadSizes,
                         ::testing::Values(PayloadCase{0, {}}, Blocks(0, 1), Blocks(0, 8191), Blocks(1, 0),
                                           Blocks(1, 1), Blocks(3, 0), Blocks(12, 1696), Blocks(kBatch - 1, 8191),
                                           Blocks(kBatch, 0), Blocks(kBatch, 1), Blocks(2 * kBatch, 0),
                                           Blocks(2 * kBatch + 1, 5)));

TEST(ProtoPayload, StreamVariantRewindsAndLeavesStreamOpen) {
    TestDir dir;
    const std::string content = Content(20000);
    const std::string path = dir.Write("file", content);
    FILE* stream = fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    char skip[100];
    // The stream is already 100 bytes in, yet the copy must hold all 20000 bytes. That means the
    // sender reads from the start, and the stream must still close cleanly afterwards.
    ASSERT_EQ(fread(skip, 1, sizeof(skip), stream), sizeof(skip));
    ChannelPair pair;
    int sent = -100;
    PeerThread sender([&] { sent = ProtoWriteFile(pair.client, kPayloadPlain, stream); });
    uint8_t type = 0xff;
    ASSERT_EQ(ProtoReadFile(pair.server, type, dir / "copy"), 0);
    sender.Join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(type, kPayloadPlain);
    EXPECT_TRUE(ReadFileText(dir / "copy") == content);
    EXPECT_EQ(fclose(stream), 0);
}

TEST(ProtoPayload, MissingFileSendsNothing) {
    TestDir dir;
    RawPeer pair;
    // A missing file gives -3 before anything is buffered, and no bytes reach the peer.
    EXPECT_EQ(ProtoWriteFile(pair.channel, kPayloadPlain, dir / "missing"), -3);
    EXPECT_EQ(pair.channel.PendingWriteGet(), 0u);
    EXPECT_EQ(Available(pair.peer.get(), 50), 0u);
}

// A file that changes while it is sent must not put more or fewer bytes on
// the wire than were announced.
TEST(ProtoPayload, FileChangingWhileSentIsRefused) {
    enum Change { kShrink, kGrow };
    for (Change change : {kShrink, kGrow}) {
        SCOPED_TRACE(change == kShrink ? "shrink" : "grow");
        TestDir dir;
        // 8 MiB keeps the sender busy after the first block, so the change made below happens
        // while the file is still being sent.
        const std::string path = dir.Write("file", Content(8 * 1024 * 1024));
        ChannelPair pair;
        int sent = -100;
        PeerThread sender([&] {
            sent = ProtoWriteFile(pair.client, kPayloadPlain, path);
            // As every caller does after a failure.
            pair.client.Close();
        });
        uint8_t type = 0;
        uint64_t total = 0;
        uint32_t block = 0, length = 0;
        uint8_t data[kPayloadBlockSize];
        ASSERT_EQ(ProtoReadSection(pair.server, ZPROTO_ID_DELTATYPE, type), 2);
        ASSERT_EQ(ProtoReadSection(pair.server, ZPROTO_ID_DELTALEN, total), 9);
        ASSERT_GT(ProtoReadSection(pair.server, ZPROTO_ID_DELTAID, block), 0);
        ASSERT_GT(ProtoReadSection(pair.server, ZPROTO_ID_DELTADATA, data, sizeof(data), length), 0);
        if (change == kShrink) {
            ASSERT_EQ(truncate(path.c_str(), 10000), 0);
        } else {
            // The file either shrinks well below the announced total or grows by 4 bytes; neither
            // may change how many bytes are sent.
            std::ofstream(path, std::ios::app | std::ios::binary) << "more";
        }
        // The rest of the stream: never more than announced, and it ends early.
        uint64_t received = length;
        int result = 0;
        while (received < total) {
            result = ProtoReadSection(pair.server, ZPROTO_ID_DELTAID, block);
            if (result < 0) break;
            result = ProtoReadSection(pair.server, ZPROTO_ID_DELTADATA, data, sizeof(data), length);
            if (result < 0) break;
            received += length;
        }
        // The sender stops with -3 and closes, so the receiver's next read fails with -2 before
        // the announced total is reached.
        sender.Join();
        EXPECT_EQ(sent, -3);
        EXPECT_EQ(result, -2);
        EXPECT_LT(received, total);
    }
}

struct MalformedPayload {
    const char* name;
    std::string bytes;
};

// Head gives the type section and the total-length section in the form BlockSizes reads. Block
// gives a 4-byte block id section followed by a data section with a 2-byte length.
std::string Head(uint64_t total) { return std::string("\x19\x00\x15", 3) + BigEndian(total, 8); }
std::string Block(uint32_t id, const std::string& data) {
    return "\x18" + BigEndian(id, 4) + "\x16" + BigEndian(data.size(), 2) + data;
}

TEST(ProtoPayload, MalformedStreamsAreProtocolErrors) {
    // The cases cover a block that runs past the total, an empty block before the total is
    // reached, a block above the 8192 block size, and a data section where a block id belongs.
    const MalformedPayload cases[] = {
        {"block passes the announced total", Head(5) + Block(0, "123456")},
        {"empty block before the end", Head(5) + Block(0, "12") + Block(1, "")},
        {"block above the block size", Head(9000) + Block(0, std::string(8193, 'x'))},
        {"wrong section for the block id", Head(5) + "\x16" + BigEndian(1, 2) + "x"},
    };
    for (const MalformedPayload& c : cases) {
        TestDir dir;
        RawPeer pair;
        WriteRaw(pair.peer.get(), c.bytes);
        uint8_t type = 0;
        EXPECT_EQ(ProtoReadFile(pair.channel, type, dir / "out"), -5) << c.name;
        // At most the 5 bytes that fit within the announced total are written before the fault is
        // found.
        EXPECT_LE(ReadFileText(dir / "out").size(), 5u) << c.name;
    }
}

TEST(ProtoPayload, ServerReceiverRefusesTooMuchAndABadTrailer) {
    const struct {
        const char* name;
        std::string bytes;
        uint64_t limit;
        std::string written;
    } cases[] = {
        {"announced total above the limit", Head(9) + Block(0, "123456789"), 8, ""},
        {"data where the empty block belongs", Head(8192) + Block(0, std::string(8192, 'x')) + Block(1, "9"), 8192,
         std::string(8192, 'x')},
    };
    for (const auto& c : cases) {
        TestDir dir;
        RawPeer pair;
        WriteRaw(pair.peer.get(), c.bytes);
        UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600));
        uint8_t type = 0;
        EXPECT_EQ(ProtoReadClientFile(pair.channel, type, out.get(), c.limit), -5) << c.name;
        EXPECT_TRUE(ReadFileText(dir / "out") == c.written) << c.name;
    }
}

TEST(ProtoPayload, TruncatedStreamIsAnIOError) {
    TestDir dir;
    RawPeer pair;
    // The head announces 10 bytes but only 5 arrive before the peer closes. The result is -2, and
    // those 5 bytes are in the file.
    WriteRaw(pair.peer.get(), Head(10) + Block(0, "12345"));
    pair.peer.reset();
    uint8_t type = 0;
    EXPECT_EQ(ProtoReadFile(pair.channel, type, dir / "out"), -2);
    EXPECT_EQ(ReadFileText(dir / "out"), "12345");
}

// Whatever arrived before the stream broke is in the file, also blocks
// still gathered for a later write.
TEST(ProtoPayload, BlocksBeforeABreakReachTheFile) {
    TestDir dir;
    RawPeer pair;
    std::string stream = Head(3 * kPayloadBlocksPerBatch * 8192);
    std::string arrived;
    // A whole batch and part of the next.
    for (uint32_t i = 0; i < kPayloadBlocksPerBatch + 3; ++i) {
        // Taking the substring at offset i shifts the pattern by one byte per block, so each block
        // differs from its neighbours and a repeated or swapped block would fail the comparison.
        const std::string block = Content(8192 + i).substr(i, 8192);
        stream += Block(i, block);
        arrived += block;
    }
    PeerThread writer([&] {
        WriteRaw(pair.peer.get(), stream);
        // Closing after a whole batch plus 3 blocks tests that blocks still being gathered are
        // written out when the stream breaks.
        pair.peer.reset();
    });
    uint8_t type = 0;
    EXPECT_EQ(ProtoReadFile(pair.channel, type, dir / "out"), -2);
    writer.Join();
    EXPECT_TRUE(ReadFileText(dir / "out") == arrived);
}

TEST(ProtoPayload, UnwritableTargetIsASystemError) {
    TestDir dir;
    const std::string target = dir.Write("target", "");
    UniqueFd read_only(open(target.c_str(), O_RDONLY));
    RawPeer pair;
    pair.channel.SetTimeout(1);
    const std::string block(8192, 'a');
    PeerThread writer(
        [&] { WriteRaw(pair.peer.get(), Head(3 * 8192) + Block(0, block) + Block(1, block) + Block(2, block)); });
    uint8_t type = 0;
    // A descriptor opened read-only makes the first file write fail, and the result is the system
    // error -3.
    EXPECT_EQ(ProtoReadClientFile(pair.channel, type, read_only.get(), UINT64_MAX), -3);
}

TEST(ProtoPayload, UncreatableTargetFailsBeforeReading) {
    TestDir dir;
    RawPeer pair;
    WriteRaw(pair.peer.get(), Head(1) + Block(0, "1"));
    uint8_t type = 0;
    // The target's directory does not exist, so opening it fails with -3 before anything is read.
    // The first byte on the channel is still the type section's id.
    EXPECT_EQ(ProtoReadFile(pair.channel, type, dir / "no/such/dir/out"), -3);
    uint8_t first = 0;
    ASSERT_EQ(pair.channel.ReadByte(first), 0);
    EXPECT_EQ(first, ZPROTO_ID_DELTATYPE);
}

}  // namespace
