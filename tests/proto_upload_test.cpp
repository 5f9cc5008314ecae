// The client half of the upload exchange against a scripted server: what
// is offered, what the acknowledgement lets through, and what each
// protocol generation puts on the wire.
#include "ErrorCodes.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"
#include "ProtoRecords.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "SocketPeer.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

namespace {

const std::string kSession = "f00dcafe-session";
const std::string kContent = "the new content of the file\n";
// Offer sends one second less than this as the client's mtime, so ctx.attributes.mtime equal to
// kServerTime can only come from the server's answer.
constexpr uint32_t kServerTime = 1700000123;
// The request's base id is 5, so ctx.object.sync_id equal to 77 shows that the client took the id
// from the response.
constexpr uint64_t kNewSyncId = 77;
// A server that waits this long for bytes that should never come.
constexpr uint32_t kSilenceSeconds = 1;

// What the scripted server saw.
struct Seen {
    uint8_t command = 0;
    UploadRequest request;
    // Set only when ProtoReadFile returned 0 for the content payload; it stays false whenever the
    // ack did not ask for the content.
    bool content_arrived = false;
    std::string content;
    // A read after the acknowledgement found nothing (the client sent no
    // payload where none was owed).
    bool silent_after_ack = false;
};

// An upload of a file whose whole content is offered.
void Offer(const TestDir& dir, int generation, UploadContext& ctx) {
    // The dialect picks the command byte and which sections are written; Serve builds its reader
    // from the same generation so both sides agree.
    ctx.request.dialect = UploadDialect::ForGeneration(generation);
    ctx.request.session = kSession;
    ctx.request.base = ObjectID{5, "/docs/a.txt"};
    // Only the common attributes and the content are offered, so an ack that names any other block
    // cannot be honoured.
    ctx.request.data_blocks = kBlockCommonAttr | kBlockContent;
    ctx.request.attributes.mtime = kServerTime - 1;
    ctx.request.content.data = TempFile(dir.path() + "/");
    // The temporary file must exist before the content is written into it; size is then taken from
    // the same string that the server's copy is compared with.
    ASSERT_EQ(ctx.request.content.data.create(), 0);
    WriteFileText(ctx.request.content.data.getPath(), kContent);
    ctx.request.content.size = kContent.size();
    // The checksum is never compared with the content here; it only has to reach the wire as
    // written.
    ctx.request.content.checksum = "00112233445566778899aabbccddeeff";
    ctx.ack_timeout = 5;
    ctx.apply_timeout = 5;
}

// The scripted server: reads the request, acknowledges |ack|, takes the
// content payload when it asked for it, and answers success; with
// |answer| false it only checks that nothing more comes.
void Serve(Channel& server, const TestDir& dir, int generation, uint32_t ack, bool answer, Seen& seen) {
    std::string session;
    seen.request.dialect = UploadDialect::ForGeneration(generation);
    // The steps short-circuit in exchange order: the header, session and object sections are read,
    // then the ack is written and flushed so the client can act on it; any failure leaves seen
    // partly filled and the server silent.
    if (ProtoReadRequestHeader(server, seen.command) != 0 || ProtoReadSession(server, session) != 0 ||
        ProtoReadUploadObjectSections(server, seen.request) != 0 || ProtoWriteUploadAck(server, ack) != 0 ||
        server.FlushWrite(0) != 0) {
        return;
    }
    uint8_t delta_type = 0;
    if (!answer) {
        // With nothing owed, a short timeout means a correct client, which sends nothing, costs
        // one second rather than the five set in Upload.
        server.SetTimeout(kSilenceSeconds);
        // A failed read means no payload came; a successful one means the client sent content
        // after an ack it should have rejected.
        seen.silent_after_ack = ProtoReadFile(server, delta_type, dir.path() + "/unexpected") != 0;
        return;
    }
    // The server expects the payload only when its own ack asked for the content, which is the
    // same rule the client must follow.
    if (ack & kBlockContent) {
        const std::string received = dir.path() + "/received";
        seen.content_arrived = ProtoReadFile(server, delta_type, received) == 0;
        seen.content = ReadFileText(received);
    }
    // The answer is the response code, a new id under the same path, the stored attributes and an
    // alive value of 30, and the answered cases check each of these back in ctx.
    ProtoWriteResponse(server, seen.request.dialect.command, kServerResponseOk);
    ProtoWriteObjectId(server, ObjectID{kNewSyncId, seen.request.base.path});
    CommonAttributeBlock stored;
    stored.mtime = kServerTime;
    ProtoWriteCommonAttributeBlock(server, stored);
    ProtoWriteSection(server, ZPROTO_ID_ALIVE, uint32_t{30});
    server.FlushWrite(0);
}

// One whole exchange; the client's result.
int Upload(int generation, uint32_t ack, bool answer, UploadContext& ctx, Seen& seen) {
    // Declared first, so the folder still exists after the peer thread's scope has closed.
    TestDir dir;
    ChannelPair pair;
    pair.client.SetTimeout(5);
    pair.server.SetTimeout(5);
    Offer(dir, generation, ctx);
    int result = 0;
    {
        // The server runs beside the client, which runs on this thread; the inner block ends the
        // PeerThread before result is returned.
        PeerThread peer([&] { Serve(pair.server, dir, generation, ack, answer, seen); });
        result = ProtoUploadObject(pair.client, ctx, "test: ");
    }
    return result;
}

TEST(UploadExchange, TheAcknowledgementDecidesWhatIsSent) {
    // An ack may ask only for blocks the request offered: kBlockMacAttr was not in data_blocks and
    // 0x100 belongs to no block, so both end in -SYNC_ERR_PROTOCOL with no content sent.
    const struct {
        const char* name;
        uint32_t ack;
        int result;
        bool content_sent;
    } cases[] = {
        {"nothing wanted", 0, 0, false},
        {"the content wanted", kBlockContent, 0, true},
        {"a block not offered", kBlockContent | kBlockMacAttr, -SYNC_ERR_PROTOCOL, false},
        {"a bit no block has", 0x100, -SYNC_ERR_PROTOCOL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        UploadContext ctx;
        // Only successful exchanges get an answer; for a rejected ack the server instead waits to
        // see that the client sends nothing more.
        const bool answered = c.result == 0;
        EXPECT_EQ(Upload(4, c.ack, answered, ctx, seen), c.result);
        EXPECT_EQ(seen.content_arrived, c.content_sent);
        if (c.content_sent) {
            EXPECT_EQ(seen.content, kContent);
        }
        if (!answered) {
            EXPECT_TRUE(seen.silent_after_ack) << "the client sent data nobody may ask for";
        } else {
            EXPECT_EQ(ctx.response, kServerResponseOk);
            EXPECT_EQ(ctx.object.sync_id, kNewSyncId);
            EXPECT_EQ(ctx.attributes.mtime, kServerTime);
            EXPECT_EQ(ctx.alive, 30u);
        }
    }
}

TEST(UploadExchange, EachGenerationSpeaksItsOwnDialect) {
    const struct {
        int generation;
        uint8_t command;
        uint32_t meta_blocks_seen;
    } cases[] = {
        {4, SCMD_EVT_RECV_2, kMetaProtocolVersion | kMetaFilterVersion},
        // Generation 3 has no meta blocks: the server's default stays.
        {3, SCMD_EVT_RECV, UploadRequest().meta_blocks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation);
        Seen seen;
        UploadContext ctx;
        // Set on the client only: generation 4 carries it, so the server reads 9, while generation
        // 3 sends no filter version and the server's copy stays 0.
        ctx.request.filter_version.major_number = 9;
        EXPECT_EQ(Upload(c.generation, kBlockContent, true, ctx, seen), 0);
        EXPECT_EQ(seen.command, c.command);
        EXPECT_EQ(seen.request.meta_blocks, c.meta_blocks_seen);
        EXPECT_EQ(seen.request.filter_version.major_number, c.generation == 4 ? 9u : 0u);
        EXPECT_EQ(seen.request.base.path, "/docs/a.txt");
        EXPECT_EQ(seen.content, kContent);
        EXPECT_EQ(ctx.response, kServerResponseOk);
    }
}

// The sections of a request as a server reads them off the wire: an id
// byte, then a big-endian value or a two-byte length and the text.
class WireSections {
public:
    // Writes the low width bytes of value, most significant first: 0x0102 with width 2 gives 01
    // 02, and with width 1 only 02.
    WireSections& Fixed(uint8_t id, uint64_t value, size_t width) {
        bytes_ += static_cast<char>(id);
        for (size_t i = width; i-- > 0;) bytes_ += static_cast<char>(value >> (8 * i));
        return *this;
    }
    WireSections& Text(uint8_t id, const std::string& text) {
        // The length goes out as a two-byte Fixed under the section's id, so the id byte is
        // written once, before the length and then the text.
        Fixed(id, text.size(), 2);
        bytes_ += text;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Reads with MSG_DONTWAIT until recv returns 0 or fails, so it collects only the bytes already
// queued and never waits for more.
std::string DrainRaw(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

TEST(UploadRequestBytes, ProtocolThreeSendsTheBaseRightAfterTheSessionAndTheStoredDeltaFlag) {
    // The header is eight bytes with the command at offset 5; the sections compared below start
    // right after it.
    constexpr size_t kHeaderSize = 8;
    constexpr size_t kCommandOffset = 5;
    const struct {
        uint8_t stored_delta_flag;
    } cases[] = {{kPayloadPlain}, {kPayloadDelta}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stored_delta_flag));
        TestDir dir;
        UploadContext ctx;
        Offer(dir, 3, ctx);
        // The stored delta flag goes out as the one-byte delta type section, and both the plain
        // and the delta value must reach the wire unchanged.
        ctx.request.content.delta_type = c.stored_delta_flag;
        RawPeer peer;
        ASSERT_EQ(ProtoWriteUploadRequest(peer.channel, ctx.request), 0);
        const std::string sent = DrainRaw(peer.peer.get());

        ASSERT_GT(sent.size(), kHeaderSize);
        EXPECT_EQ(static_cast<uint8_t>(sent[kCommandOffset]), SCMD_EVT_RECV);
        // In generation 3 the base id and path follow the session directly; because everything
        // after the header is compared, no meta block or filter version section may appear.
        const std::string expected =
            WireSections()
                .Text(ZPROTO_ID_SESSION, kSession)
                .Fixed(ZPROTO_ID_SID, 5, 8)
                .Text(ZPROTO_ID_PATH, "/docs/a.txt")
                .Fixed(ZPROTO_ID_FILETYPE, kFileTypeFile, 1)
                .Fixed(ZPROTO_ID_SYNC_BLOCK, kBlockAll, 4)
                .Fixed(ZPROTO_ID_DATA_BLOCK, kBlockCommonAttr | kBlockContent, 4)
                .Fixed(ZPROTO_ID_FILETIME, kServerTime - 1, 4)
                .Fixed(ZPROTO_ID_DELTATYPE, c.stored_delta_flag, 1)
                .Fixed(ZPROTO_ID_FILESIZE, kContent.size(), 8)
                .Text(ZPROTO_ID_FILEHASH, "00112233445566778899aabbccddeeff")
                .bytes();
        EXPECT_EQ(sent.substr(kHeaderSize), expected);
    }
}

}  // namespace
