// A worker's download exchange: the response, the object description, the
// attribute block and the content and attribute payloads received into
// temporary files, then the keep-alive section. Whatever happens, no
// received file outlives the exchange's holders.
#include "FuzzPeer.h"
#include "FuzzScratch.h"
#include "FuzzTarget.h"
#include "WireSeeds.h"

#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "SyncPath.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

// One server reply for a download; each seed changes one field of these defaults and Written turns
// it into wire bytes.
struct Answer {
    ObjectID object{21, "/docs/a.txt"};
    uint8_t type = kFileTypeFile;
    uint32_t blocks = kBlockAll;
    std::string content = std::string(9000, 'c');  // two blocks
    std::string attributes = "attribute file";
};

// The payload writer reads from a descriptor, so the bytes go to a scratch file first and are read
// back from there; its result is ProtoWriteFile's return code.
int SendPayload(Channel& channel, const std::string& bytes, const std::string& name) {
    const std::string path = FuzzScratchPath(name);
    FuzzWriteFile(path, bytes.data(), bytes.size());
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ProtoWriteFile(channel, kPayloadPlain, fd.get());
}

// Writes the sections in the order the download reader takes them: response, object id, type,
// block mask, then only the groups whose bit is set in blocks, then keep-alive. Each step runs
// only while the previous returned 0, so the first failure's code is returned.
std::string Written(const Answer& answer) {
    return RecordWire([&](Channel& c) {
        int result = ProtoWriteResponse(c, SCMD_EVT_SEND, kServerResponseOk);
        if (result == 0) result = ProtoWriteObjectId(c, answer.object);
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_FILETYPE, answer.type);
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_DATA_BLOCK, answer.blocks);
        if (result == 0 && (answer.blocks & kBlockCommonAttr))
            result = ProtoWriteCommonAttributeBlock(c, CommonAttributeBlock{1700000000});
        // The declared size is the payload's byte count, so the empty-file seed sends a size of 0
        // followed by an empty payload.
        if (result == 0 && (answer.blocks & kBlockContent)) {
            result = ProtoWriteSection(c, ZPROTO_ID_FILESIZE, uint64_t{answer.content.size()});
            if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_FILEHASH, std::string("00ff"));
            if (result == 0) result = SendPayload(c, answer.content, "seed-content");
        }
        if (result == 0 && (answer.blocks & kBlockMacAttr)) {
            result = ProtoWriteSection(c, ZPROTO_ID_MACSIZE, uint64_t{answer.attributes.size()});
            if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_MACHASH, std::string("11ee"));
            if (result == 0) result = SendPayload(c, answer.attributes, "seed-attributes");
        }
        // The keep-alive section comes last, so cutting bytes off the end of a full answer leaves
        // it incomplete.
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_ALIVE, uint32_t{60});
        return result;
    });
}

// std::filesystem::is_empty throws if the directory cannot be examined, so a directory removed
// between runs ends the process instead of passing the check.
bool IsEmptyDir(const std::string& path) { return std::filesystem::is_empty(path); }

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    // Created once per process; a failing mkdir, for example on a directory that already exists,
    // is ignored and the path is used as it is.
    static const std::string received = [] {
        const std::string dir = FuzzScratchPath("received");
        mkdir(dir.c_str(), 0700);
        return dir;
    }();
    int result;
    {
        FuzzChannel wire(data, size);
        DownloadContext ctx;
        ctx.session = "fuzz-session";
        ctx.base = ObjectID{20, "/docs/a.txt"};
        // Both payloads are received into the one directory, so a leftover file from either one
        // fails the check.
        ctx.response.content.data = TempFile(received);
        ctx.response.mac_attributes.data = TempFile(received);
        result = ProtoDownloadObject(wire.channel, ctx);
        // Only an accepted exchange with an OK response is checked, because a refused answer
        // carries no object path.
        if (result == 0 && ctx.response.response == kServerResponseOk)
            FUZZ_CHECK(IsSafeSyncPath(ctx.response.object.path), "accepted object path '%s'",
                       ctx.response.object.path.c_str());
    }
    FUZZ_CHECK(IsEmptyDir(received), "a received file outlived its holders");
    return result == 0 ? 0 : 1;
}

// The valid seeds are expected to be accepted and the bad ones to be refused.
std::vector<FuzzSeed> FuzzSeeds() {
    Answer full;
    Answer attributes_only;
    attributes_only.blocks = kBlockCommonAttr;
    Answer empty_file;
    empty_file.content.clear();
    Answer block_multiple;
    block_multiple.content = std::string(8192, 'm');
    block_multiple.blocks = kBlockContent;
    Answer directory_with_data;
    directory_with_data.type = kFileTypeDirectory;
    Answer escaping;
    escaping.object.path = "/../outside";

    // Kept in a variable because the two truncated seeds are cut from these same bytes.
    const std::string valid = Written(full);
    std::vector<FuzzSeed> seeds = {
        {"valid-full", valid, true},
        {"valid-attributes-only", Written(attributes_only), true},
        {"valid-empty-file", Written(empty_file), true},
        {"valid-block-multiple", Written(block_multiple), true},
        {"valid-refused", RecordWire([](Channel& c) { return WriteSyncAnswer(c, SCMD_EVT_SEND, 6, nullptr); }), true},
        {"bad-directory-with-data", Written(directory_with_data), false},
        {"bad-path-escapes", Written(escaping), false},
        {"bad-cut-in-payload", valid.substr(0, valid.size() / 2), false},
        {"bad-no-alive", valid.substr(0, valid.size() - 5), false},
    };
    return seeds;
}
