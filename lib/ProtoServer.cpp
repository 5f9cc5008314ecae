/*
 * Reads a client's request sections in the order the client writes them and writes the responses,
 * event lists and view lists the client-side readers expect. Most functions chain their section
 * calls through Sequence, which stops at the first negative result, so the sections after a
 * failure are neither read nor written and that failure code is returned. Readers report 0 on
 * success instead of the byte counts the section readers return. Nothing here flushes; the caller
 * flushes a finished response.
 */
#include "ProtoServer.h"

#include "ErrorCodes.h"
#include "ProtoCommon.h"

namespace {

// Runs each step until one fails; its result is returned.
template <typename... Steps>
int Sequence(Steps&&... steps) {
    int result = 0;
    // Readers return the bytes consumed; only negative results fail.
    ((result = result < 0 ? result : steps()), ...);
    return result < 0 ? result : 0;
}

}  // namespace

int ProtoWriteResponse(Channel& channel, uint8_t command, uint8_t code) {
    return Sequence([&] { return ProtoWriteHeader(channel, 0, command); },
                    [&] { return ProtoWriteSection(channel, ZPROTO_ID_RES, code); });
}

int ProtoReadRequestHeader(Channel& channel, uint8_t& command) {
    uint16_t length = 0;
    uint8_t version = 0;
    // The length and version are read into locals and dropped, and the header reader's result is
    // returned unchanged rather than folded to 0.
    return ProtoReadHeader(channel, length, command, version);
}

int ProtoReadSession(Channel& channel, std::string& session) {
    // A positive byte count from the read becomes 0; only a negative result is a failure.
    const int result = ProtoReadSection(channel, ZPROTO_ID_SESSION, session);
    return result < 0 ? result : 0;
}

int ProtoReadUploadSections(Channel& channel, uint64_t& sync_id, uint8_t& file_type, uint8_t& file_op,
                            std::string& path) {
    // The order is fixed: sync id, file type, file operation, path. Each output is filled as its
    // section arrives, so a failure can leave the earlier outputs set.
    return Sequence([&] { return ProtoReadSection(channel, ZPROTO_ID_SID, sync_id); },
                    [&] { return ProtoReadSection(channel, ZPROTO_ID_FILETYPE, file_type); },
                    [&] { return ProtoReadSection(channel, ZPROTO_ID_FILEOP, file_op); },
                    [&] { return ProtoReadSection(channel, ZPROTO_ID_PATH, path); });
}

int ProtoReadDownloadSections(Channel& channel, uint64_t& sync_id, std::string& path) {
    return Sequence([&] { return ProtoReadSection(channel, ZPROTO_ID_SID, sync_id); },
                    [&] { return ProtoReadSection(channel, ZPROTO_ID_PATH, path); });
}

int ProtoReadAuth2Request(Channel& channel, Auth2Request& request) {
    uint32_t meta_blocks = 0;
    uint8_t auth_type = 0;
    // The meta block count is consumed and not used further; the auth type chooses which
    // credentials follow.
    int result = Sequence([&] { return ProtoReadSection(channel, ZPROTO_ID_META_BLOCK, meta_blocks); },
                          [&] { return ProtoReadSection(channel, ZPROTO_ID_AUTH_TYPE, auth_type); });
    if (result != 0) return result;
    // Credentials are read into a fresh request that replaces |request| only when every section
    // has arrived, so any failure leaves the caller's request as it was.
    Auth2Request received;
    // A nonzero auth type is followed by a session; zero is followed by a user name and then a
    // password read with ProtoReadDecSection.
    if (auth_type != 0) {
        result = ProtoReadSection(channel, ZPROTO_ID_SESSION, received.session);
    } else {
        result = Sequence([&] { return ProtoReadSection(channel, ZPROTO_ID_USER, received.user); },
                          [&] { return ProtoReadDecSection(channel, ZPROTO_ID_PASSWD, received.password); });
    }
    if (result < 0) return result;
    request = std::move(received);
    return 0;
}

int ProtoWriteObjectInfo(Channel& channel, const ObjectInfo& info) {
    int result = Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_SID, info.sync_id); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILETYPE, info.file_type); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILESTATUS, info.file_status); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILETIME, info.mtime); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_PATH, info.path); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILEUPDATER, info.updater); });
    // Size and hash follow only for a plain file; for any other type the six common sections end
    // the record.
    if (result != 0 || info.file_type != kFileTypeFile) return result;
    return Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_FILESIZE, info.size); },
                    [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILEHASH, info.hash); });
}

int ProtoWriteEvents(Channel& channel, uint64_t sync_id, const std::vector<Event>& events) {
    const uint64_t count = events.size();
    // The count goes out as 64 bits, while each event is numbered by its 32-bit index in the
    // vector.
    int result = Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_SID, sync_id); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_EVT_COUNT, count); });
    for (uint32_t index = 0; result == 0 && index < events.size(); ++index) {
        const Event& event = events[index];
        // In this list the file type section carries file or directory, and the status is 0 for a
        // removed entry and 1 for any other event type; the loop stops at the first failed event.
        const uint8_t file_type = event.IsDir() ? kFileTypeDirectory : kFileTypeFile;
        const uint8_t status = event.type == EV_REMOVE ? 0 : 1;
        result = Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_SEQID, index); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_SID, event.sync_id); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILETYPE, file_type); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILESTATUS, status); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_PATH, event.path); });
    }
    return result;
}

int ProtoWriteViews(Channel& channel, const std::vector<View>& views) {
    const uint32_t count = static_cast<uint32_t>(views.size());
    int result = ProtoWriteSection(channel, ZPROTO_ID_VIEW_COUNT, count);
    // The count is narrowed to 32 bits and each view is preceded by its index.
    for (uint32_t index = 0; result == 0 && index < count; ++index) {
        result = Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_SEQID, index); },
                          [&] { return ProtoWriteView(channel, views[index]); });
    }
    return result;
}

int ProtoReadPullSections(Channel& channel, uint64_t& sync_id) {
    const int result = ProtoReadSection(channel, ZPROTO_ID_SID, sync_id);
    return result < 0 ? result : 0;
}

int ProtoWriteEventListHead(Channel& channel, uint64_t sync_id, uint64_t count) {
    return Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_SID, sync_id); },
                    [&] { return ProtoWriteSection(channel, ZPROTO_ID_EVT_COUNT, count); });
}

int ProtoWriteEventV3(Channel& channel, uint32_t sequence, const Event& event) {
    // Unlike ProtoWriteEvents, the file type section carries whether the entry still exists and
    // the file status section carries file or directory, the layout ReadEventV3 reads.
    const uint8_t exists = event.type == EV_REMOVE ? kEventRemoved : kEventExists;
    const uint8_t kind = event.IsDir() ? kEventDirectory : kEventFile;
    int result = Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_SEQID, sequence); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_SID, event.sync_id); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILETYPE, exists); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILESTATUS, kind); });
    // Size and hash go out only for an existing file; the path always ends the event, after them.
    if (result == 0 && exists == kEventExists && kind == kEventFile) {
        result = Sequence([&] { return ProtoWriteSection(channel, ZPROTO_ID_FILESIZE, event.size); },
                          [&] { return ProtoWriteSection(channel, ZPROTO_ID_FILEHASH, event.hash); });
    }
    if (result != 0) return result;
    return ProtoWriteSection(channel, ZPROTO_ID_PATH, event.path);
}

int ProtoReadDownloadObjectSections(Channel& channel, ObjectID& base, uint32_t& blocks) {
    return Sequence([&] { return ProtoReadObjectId(channel, base); },
                    [&] { return ProtoReadSection(channel, ZPROTO_ID_SYNC_BLOCK, blocks); });
}

namespace {

int ReadUploadDescriptions(Channel& channel, UploadRequest& request) {
    int result = 0;
    // Only the descriptions whose bits are set in data_blocks are read, in the client's order:
    // common attributes, then content delta type, size and checksum, then Mac attribute size and
    // checksum. The delta type is stored as it arrives.
    if (request.data_blocks & kBlockCommonAttr) result = ProtoReadCommonAttributeBlock(channel, request.attributes);
    if (result == 0 && (request.data_blocks & kBlockContent)) {
        result = Sequence(
            [&] { return ProtoReadSection(channel, ZPROTO_ID_DELTATYPE, request.content.delta_type); },
            [&] { return ProtoReadSection(channel, ZPROTO_ID_FILESIZE, request.content.size); },
            [&] { return ProtoReadSection(channel, ZPROTO_ID_FILEHASH, request.content.checksum); });
    }
    if (result == 0 && (request.data_blocks & kBlockMacAttr)) {
        result = Sequence(
            [&] { return ProtoReadSection(channel, ZPROTO_ID_MACSIZE, request.mac_attributes.size); },
            [&] { return ProtoReadSection(channel, ZPROTO_ID_MACHASH, request.mac_attributes.checksum); });
    }
    return result;
}

// From the object type on: the same in both generations.
int ReadUploadAfterBase(Channel& channel, UploadRequest& request) {
    const int result =
        Sequence([&] { return ProtoReadSection(channel, ZPROTO_ID_FILETYPE, request.object_type); },
                 [&] { return ProtoReadSection(channel, ZPROTO_ID_SYNC_BLOCK, request.sync_blocks); },
                 [&] { return ProtoReadSection(channel, ZPROTO_ID_DATA_BLOCK, request.data_blocks); });
    if (result != 0) return result;
    return ReadUploadDescriptions(channel, request);
}

}  // namespace

int ProtoReadUploadObjectSections(Channel& channel, UploadRequest& request) {
    int result = 0;
    // The dialect is read, not set, here, so the caller fills it first; only when it sends
    // versions do the meta blocks and the records they announce precede the base object id.
    if (request.dialect.sends_versions) {
        result = ProtoReadSection(channel, ZPROTO_ID_META_BLOCK, request.meta_blocks);
        if (result < 0) return result;
        // Each version record follows only if its bit is set, protocol version before filter
        // version.
        if (request.meta_blocks & kMetaProtocolVersion) {
            result = ProtoReadProtocolVersion(channel, request.protocol_version);
            if (result != 0) return result;
        }
        if (request.meta_blocks & kMetaFilterVersion) {
            result = ProtoReadFilterVersion(channel, request.filter_version);
            if (result != 0) return result;
        }
    }
    result = ProtoReadObjectId(channel, request.base);
    if (result != 0) return result;
    return ReadUploadAfterBase(channel, request);
}

int ProtoReadCommand7Sections(Channel& channel, Command7Body& body, NodeOperationRequest& node,
                              UploadRequest& upload) {
    uint64_t sync_id = 0;
    uint8_t next = 0;
    // Only the id of the section after the sync id is read here; its value is read below with
    // ProtoReadSectionValue once that id has chosen the body.
    int result = Sequence([&] { return ProtoReadSection(channel, ZPROTO_ID_SID, sync_id); },
                          [&] { return ProtoReadSectionId(channel, next); });
    if (result != 0) return result;
    if (next == ZPROTO_ID_FILETYPE) {
        // body is set before the remaining sections are read, so after a failure it still tells
        // which request was being read.
        body = Command7Body::kNodeOperation;
        node.sync_id = sync_id;
        return Sequence([&] { return ProtoReadSectionValue(channel, next, node.file_type); },
                        [&] { return ProtoReadSection(channel, ZPROTO_ID_FILEOP, node.file_op); },
                        [&] { return ProtoReadSection(channel, ZPROTO_ID_PATH, node.path); });
    }
    if (next == ZPROTO_ID_PATH) {
        body = Command7Body::kUpload;
        // The upload is read in the generation-3 dialect, which sends no meta blocks, so the base
        // object id began with the sync id above and continues with this path.
        upload.dialect = UploadDialect::ForGeneration(3);
        upload.base.sync_id = sync_id;
        result = ProtoReadSectionValue(channel, next, upload.base.path);
        if (result < 0) return result;
        return ReadUploadAfterBase(channel, upload);
    }
    return -SYNC_ERR_PROTOCOL;
}

int ProtoWriteUploadAck(Channel& channel, uint32_t blocks) {
    return ProtoWriteSection(channel, ZPROTO_ID_DATA_BLOCK, blocks);
}

int ProtoReadRemoveSections(Channel& channel, ObjectID& object) { return ProtoReadObjectId(channel, object); }
