// A worker's upload exchange: the request, the server's acknowledgement
// (which payloads it wants), the payloads and the response with the new
// object id, attribute block and keep-alive section.
#include "FuzzPeer.h"
#include "FuzzScratch.h"
#include "FuzzTarget.h"
#include "WireSeeds.h"

#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "SyncPath.h"

namespace {

// Fails the whole run if the file cannot be created, so a request never carries a missing payload
// file.
TempFile FilledTempFile(const std::string& content) {
    TempFile file(FuzzScratchDir());
    if (file.create() != 0) FuzzFail("cannot create a temporary file");
    FuzzWriteFile(file.getPath(), content.data(), content.size());
    return file;
}

// The request every run sends; its files live as long as the process.
const UploadRequest& Request() {
    // Built once on first use; the temporary files it owns stay for the process, so no run
    // recreates them.
    static const UploadRequest request = [] {
        UploadRequest r;
        r.session = "fuzz-session";
        r.protocol_version.major_number = 4;
        r.filter_version.major_number = 1;
        r.filter_version.minor_number = 1;
        r.base = ObjectID{4, "/docs/a.txt"};
        r.data_blocks = kBlockAll;
        // Size 100 matches the 100 bytes written below, and 10 matches "attributes"; the checksums
        // are fixed strings, not computed from the files.
        r.content.size = 100;
        r.content.checksum = "00ff";
        r.content.data = FilledTempFile(std::string(100, 'u'));
        r.mac_attributes.size = 10;
        r.mac_attributes.checksum = "11ee";
        r.mac_attributes.data = FilledTempFile("attributes");
        r.attributes.mtime = 1700000000;
        return r;
    }();
    return request;
}

// The server's side of the exchange: the ack naming the wanted blocks, the response code, then
// object id and attribute block only when the code is OK, and the keep-alive section last. For
// example, Answer(0, 9, id) gives ack 0, response 9 and the keep-alive section only.
std::string Answer(uint32_t ack, uint8_t code, const ObjectID& object) {
    return RecordWire([&](Channel& c) {
        int result = ProtoWriteUploadAck(c, ack);
        if (result == 0) result = ProtoWriteResponse(c, SCMD_EVT_RECV_2, code);
        if (result == 0 && code == kServerResponseOk) {
            result = ProtoWriteObjectId(c, object);
            if (result == 0) result = ProtoWriteCommonAttributeBlock(c, CommonAttributeBlock{1700000001});
        }
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_ALIVE, uint32_t{60});
        return result;
    });
}

}  // namespace

// The returned path is checked only when the exchange succeeded and the server answered OK, since
// only then does ctx.object come from the input.
int FuzzOne(const uint8_t* data, size_t size) {
    FuzzChannel wire(data, size);
    UploadContext ctx;
    ctx.request = Request();
    const int result = ProtoUploadObject(wire.channel, ctx, "Fuzz: ");
    if (result == 0 && ctx.response == kServerResponseOk)
        FUZZ_CHECK(IsSafeSyncPath(ctx.object.path), "accepted object path '%s'", ctx.object.path.c_str());
    return result == 0 ? 0 : 1;
}

std::vector<FuzzSeed> FuzzSeeds() {
    const ObjectID uploaded{5, "/docs/a.txt"};
    const std::string valid = Answer(kBlockAll, kServerResponseOk, uploaded);
    return {
        {"valid-all-blocks", valid, true},
        {"valid-no-data-wanted", Answer(0, kServerResponseOk, uploaded), true},
        {"valid-content-only", Answer(kBlockContent, kServerResponseOk, uploaded), true},
        {"valid-conflict", Answer(0, 9, uploaded), true},
        {"bad-path-escapes", Answer(0, kServerResponseOk, ObjectID{5, "/a/../../b"}), false},
        {"bad-no-ack", valid.substr(5), false},
        {"bad-no-alive", valid.substr(0, valid.size() - 5), false},
    };
}
