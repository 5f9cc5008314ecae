// Command 9: the entry's current state against the client's base version.
// Content goes whole, or as a delta when the server still keeps the
// signature of the base's content; nothing when the client already has
// it. Files are streamed block by block.
#include "Handlers.h"

#include "ErrorCodes.h"
#include "FaultyPayload.h"
#include "Logger.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "RSApi.h"
#include "SyncPath.h"
#include "TempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "download"

namespace {

// What the answer carries beyond the entry's description.
struct DownloadPlan {
    // Bit mask of the kBlock* blocks sent; it is announced in the data-block section and decides
    // which parts WriteAnswer writes.
    uint32_t blocks = 0;
    uint8_t delta_type = kPayloadPlain;
    // The content payload: the file itself or the delta.
    int payload = -1;
    UniqueFd delta_fd;
    TempFile delta;
};

// UINT64_MAX on failure never equals a recorded size and is never smaller than a content size, so
// a failed fstat means a mismatch in HandleDownload and no delta in TryDelta.
uint64_t FileSize(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : UINT64_MAX;
}

// A delta of |content| against the base's signature, if one is kept and
// the delta is smaller than the content.
void TryDelta(ShareStore& store, const ShareVersion& base, int content, uint64_t size, DownloadPlan& plan) {
    // Signatures are kept per content hash; without a readable one for the base's hash the plan
    // stays plain.
    const std::string signature = store.SignaturePath(base.hash);
    if (access(signature.c_str(), R_OK) != 0) return;
    TempFile delta(store.TempDir());
    if (delta.create() != 0 || RSCalcDelta(signature, DescriptorPath(content), delta.getPath()) != 0) {
        LOG_WARNING("cannot make a delta against sync id %llu; sending whole content\n",
                    static_cast<unsigned long long>(base.sync_id));
        return;
    }
    UniqueFd fd(open(delta.getPath().c_str(), O_RDONLY | O_CLOEXEC));
    // A delta not smaller than the content is dropped: for 1000 bytes of content, a 1000-byte
    // delta leaves the plan sending the whole file.
    if (!fd.valid() || FileSize(fd.get()) >= size) return;
    plan.delta = delta;
    plan.delta_fd = std::move(fd);
    plan.payload = plan.delta_fd.get();
    plan.delta_type = kPayloadDelta;
}

// The content checksum as announced; the fault turns it into one the
// content does not have.
std::string AnnouncedHash(const Request& request, const ShareEntry& entry) {
    if (!request.faults.bad_checksum) return entry.hash;
    std::string wrong = entry.hash;
    // Changing the first character is enough to differ: "ab12" becomes "0b12", "0f" becomes "1f";
    // an empty hash stays empty.
    if (!wrong.empty()) wrong[0] = wrong[0] == '0' ? '1' : '0';
    return wrong;
}

// The content payload, with the size the payload-size fault announces.
int WriteContent(Request& request, const DownloadPlan& plan) {
    if (request.faults.payload_size)
        return WritePayloadAnnouncing(request.channel, plan.delta_type, plan.payload, *request.faults.payload_size);
    return ProtoWriteFile(request.channel, plan.delta_type, plan.payload);
}

// The attribute payload, with the size the attr-payload-size fault announces.
int WriteAttributes(Request& request, int attributes) {
    if (request.faults.attr_payload_size)
        return WritePayloadAnnouncing(request.channel, kPayloadPlain, attributes, *request.faults.attr_payload_size);
    return ProtoWriteFile(request.channel, kPayloadPlain, attributes);
}

// Sections follow a fixed order: response, object id, type, block mask, then the common attribute,
// content and attribute blocks present in the mask, and the alive value last; each write happens
// only while all earlier ones succeeded.
int WriteAnswer(Request& request, const ShareEntry& entry, const DownloadPlan& plan, int attributes) {
    Channel& channel = request.channel;
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteObjectId(channel, ObjectID{entry.sync_id, request.PathOut(entry.path)});
    if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_FILETYPE, entry.type);
    if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_DATA_BLOCK, plan.blocks);
    if (result == 0 && (plan.blocks & kBlockCommonAttr))
        result = ProtoWriteCommonAttributeBlock(channel, CommonAttributeBlock{entry.mtime});
    if (result == 0 && (plan.blocks & kBlockContent)) {
        // The size faults change only the announced number; the payload written is still the real
        // one.
        const uint64_t size = request.faults.content_size.value_or(entry.size);
        result = ProtoWriteSection(channel, ZPROTO_ID_FILESIZE, size);
        if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_FILEHASH, AnnouncedHash(request, entry));
        if (result == 0) result = WriteContent(request, plan);
    }
    if (result == 0 && (plan.blocks & kBlockMacAttr)) {
        const uint64_t size = request.faults.attr_size.value_or(entry.attr_size);
        result = ProtoWriteSection(channel, ZPROTO_ID_MACSIZE, size);
        if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_MACHASH, entry.attr_hash);
        if (result == 0) result = WriteAttributes(request, attributes);
    }
    if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_ALIVE, request.Alive());
    return result;
}

}  // namespace

Outcome HandleDownload(Request& request) {
    ObjectID base;
    uint32_t wanted = 0;
    if (!request.ReadSession() || ProtoReadDownloadObjectSections(request.channel, base, wanted) != 0)
        return request.Drop("object id");
    // The path and base id go into the log record before any refusal, so refused downloads are
    // logged with them.
    request.NamePath(base.path);
    request.record.base_sync_id = static_cast<int64_t>(base.sync_id);
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    if (!request.authenticated) return request.Refuse(kRespAuthFailure);
    if (!IsSafeSyncPath(base.path)) return request.Refuse(kRespProtocol);

    ShareStore& store = request.server.store;
    ShareEntry entry;
    UniqueFd content, attributes;
    // Snapshot returns below 0 on error and 0 when there is no record; a record whose entry does
    // not exist also counts as no entry.
    const int found = store.Snapshot(base.path, entry, content, attributes);
    if (found < 0) return request.Refuse(kRespServerError);
    if (found == 0 || !entry.exists) return request.Refuse(kRespNoEntry);
    // A client already at the current sync id gets the nothing-to-do code instead of an answer.
    if (base.sync_id == entry.sync_id) return request.Refuse(kRespNothingToDo);

    ShareVersion known;
    // Base sync id 0 means the client holds no version, so neither a delta nor skipping unchanged
    // parts is possible.
    const bool base_known = base.sync_id != 0 && store.FindVersion(base.path, base.sync_id, known) == 1;
    DownloadPlan plan;
    plan.blocks = wanted & kBlockCommonAttr;
    // When the base was a file with the same hash, the content block is left out even if wanted,
    // and only attributes may be sent.
    const bool same_content = base_known && known.type == kFileTypeFile && known.hash == entry.hash;
    if (entry.type == kFileTypeFile && (wanted & kBlockContent) && !same_content) {
        // Content is sent only when the share file's size matches the record; otherwise the whole
        // request fails as a server error.
        if (!content.valid() || FileSize(content.get()) != entry.size) {
            LOG_ERROR("the share file of '%s' does not match its record\n", entry.path.c_str());
            return request.Refuse(kRespServerError);
        }
        plan.blocks |= kBlockContent;
        plan.payload = content.get();
        if (base_known && known.type == kFileTypeFile) TryDelta(store, known, content.get(), entry.size, plan);
    }
    const bool same_attributes = base_known && known.attr_hash == entry.attr_hash;
    if ((wanted & kBlockMacAttr) && !entry.attr_hash.empty() && !same_attributes) {
        // A missing or wrongly sized attribute file only leaves the attribute block out; the
        // answer still succeeds.
        if (attributes.valid() && FileSize(attributes.get()) == entry.attr_size) {
            plan.blocks |= kBlockMacAttr;
        } else {
            LOG_WARNING("the attribute file of '%s' is missing\n", entry.path.c_str());
        }
    }
    // The record shows the bytes actually streamed: the delta's size when a delta was chosen, else
    // the file's.
    if (plan.blocks & kBlockContent) {
        request.record.delta_type = plan.delta_type;
        request.record.payload_bytes = static_cast<int64_t>(FileSize(plan.payload));
    }
    return request.Finish(WriteAnswer(request, entry, plan, attributes.get()));
}
