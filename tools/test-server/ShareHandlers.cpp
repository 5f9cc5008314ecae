// The event pull, the node operations and removal.
#include "Handlers.h"

#include "ErrorCodes.h"
#include "ProtoClient.h"
#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "SyncPath.h"
#include "TempFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The file_status sent with the object info of a node that was created or already existed.
constexpr uint8_t kStatusExists = 1;

// A tombstone (exists false) becomes a remove event; every event is marked as coming from the
// server, and the path is passed in because handlers rewrite it with PathOut.
Event ToEvent(const ShareEntry& entry, const std::string& path) {
    Event event;
    event.type = entry.exists ? EV_ADD : EV_REMOVE;
    event.flags = EV_FLAG_SERVER;
    if (entry.type == kFileTypeDirectory) event.flags |= EV_FLAG_DIR;
    event.sync_id = entry.sync_id;
    event.size = entry.size;
    event.hash = entry.hash;
    event.path = path;
    return event;
}

// kFailed and any value not listed both come out as a server error.
uint8_t StoreResponse(StoreStatus status) {
    switch (status) {
        case StoreStatus::kOk: return kServerResponseOk;
        case StoreStatus::kNoEntry: return kRespNoEntry;
        case StoreStatus::kChanged: return kRespChanged;
        case StoreStatus::kConflict: return kRespConflict;
        case StoreStatus::kFailed: break;
    }
    return kRespServerError;
}

// Creates a file or directory for a node operation; |result| is the entry.
uint8_t CreateNode(Request& request, uint8_t type, const std::string& path, ShareEntry& result) {
    // An existing entry of the asked type is answered Ok with that entry and no commit, so
    // repeating a create gives the same result; an existing entry of the other type is a conflict.
    ShareStore& store = request.server.store;
    ShareEntry entry;
    const int found = store.Lookup(path, entry);
    if (found < 0) return kRespServerError;
    const bool current = found == 1 && entry.exists;
    if (current) {
        result = entry;
        return entry.type == type ? kServerResponseOk : kRespConflict;
    }
    ShareChange change;
    change.path = path;
    change.type = type;
    change.updater = request.session.user;
    // A new file starts empty.
    TempFile empty(store.TempDir());
    if (type == kFileTypeFile) {
        if (empty.create() != 0) return kRespServerError;
        change.content_file = empty.getPath();
        // The checksum of the empty file lets Commit record a hash like any uploaded content.
        change.hash = FileChecksum(change.content_file);
    }
    const StoreStatus status = store.Commit(change, result);
    if (status == StoreStatus::kOk && type == kFileTypeFile) empty.convert_permanent();
    return StoreResponse(status);
}

}  // namespace

// The request is read fully before any answer, so a malformed one drops the connection. A
// configured fault answer comes next, then the sign-in check. The entries come from ChangesSince,
// capped at events_per_pull.
Outcome HandlePull(Request& request) {
    uint64_t since = 0;
    if (!request.ReadSession() || ProtoReadPullSections(request.channel, since) != 0)
        return request.Drop("sync id");
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    if (!request.authenticated) return request.Refuse(kRespAuthFailure);
    std::vector<ShareEntry> entries;
    uint64_t now = 0;
    if (request.server.store.ChangesSince(since, request.server.options.events_per_pull, entries, now) != 0)
        return request.Refuse(kRespServerError);
    int result = request.WriteResponse(kServerResponseOk);
    // An event_count fault announces a count that can differ from the number of events written.
    const uint64_t announced = request.faults.event_count.value_or(entries.size());
    if (result == 0) result = ProtoWriteEventListHead(request.channel, now, announced);
    for (size_t index = 0; result == 0 && index < entries.size(); ++index) {
        const bool last = index + 1 == entries.size();
        // The bad_sequence fault adds one to the last event's number only: three entries go out as
        // 0, 1, 3.
        const uint32_t sequence = static_cast<uint32_t>(index) + (last && request.faults.bad_sequence ? 1 : 0);
        const std::string path = request.PathOut(entries[index].path, index == 0);
        result = ProtoWriteEventV3(request.channel, sequence, ToEvent(entries[index], path));
    }
    // The alive section closes the list after the last event.
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_ALIVE, request.Alive());
    return request.Finish(result);
}

// One command carries either a node operation or an upload. An upload is handed to ServeUpload
// before any check here.
Outcome HandleNodeOperation(Request& request) {
    Command7Body body = Command7Body::kNodeOperation;
    NodeOperationRequest node;
    UploadRequest upload;
    if (!request.ReadSession() || ProtoReadCommand7Sections(request.channel, body, node, upload) != 0)
        return request.Drop("node operation or upload");
    if (body == Command7Body::kUpload) return ServeUpload(request, std::move(upload));
    const uint64_t sync_id = node.sync_id;
    const uint8_t type = node.file_type, operation = node.file_op;
    const std::string& path = node.path;
    request.NamePath(path);
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    if (!request.authenticated) return request.Refuse(kRespAuthFailure);
    // The type and operation checks rely on kFileTypeDirectory and kFileOpCreate being the largest
    // accepted values.
    if (!IsSafeSyncPath(path) || type > kFileTypeDirectory || operation > kFileOpCreate)
        return request.Refuse(kRespProtocol);
    ShareStore& store = request.server.store;
    if (operation == kFileOpRemove) {
        ShareEntry entry;
        // Removing with the wrong type is a conflict; the store's kBase check then requires the
        // client's sync id to match.
        if (store.Lookup(path, entry) == 1 && entry.exists && entry.type != type) return request.Refuse(kRespConflict);
        const uint8_t code = StoreResponse(store.Remove(path, sync_id, RemoveCheck::kBase, request.session.user));
        if (code != kServerResponseOk) return request.Refuse(code);
        // A successful removal answers with the code alone, without object info.
        return request.Finish(request.WriteResponse(code));
    }
    ShareEntry entry;
    // A create answers with the object info of the entry, whether it was made now or already
    // existed.
    const uint8_t code = CreateNode(request, type, path, entry);
    if (code != kServerResponseOk) return request.Refuse(code);
    ObjectInfo info;
    info.sync_id = entry.sync_id;
    info.file_type = entry.type;
    info.file_status = kStatusExists;
    info.path = request.PathOut(entry.path);
    info.updater = entry.updater;
    info.mtime = entry.mtime;
    info.size = entry.size;
    info.hash = entry.hash;
    int result = request.WriteResponse(kServerResponseOk);
    if (result == 0) result = ProtoWriteObjectInfo(request.channel, info);
    return request.Finish(result);
}

// Same store removal as the node operation, but without a type check, and an alive section follows
// the code.
Outcome HandleRemove(Request& request) {
    ObjectID object;
    if (!request.ReadSession() || ProtoReadRemoveSections(request.channel, object) != 0)
        return request.Drop("object id");
    request.NamePath(object.path);
    if (request.faults.respond) return request.Refuse(*request.faults.respond);
    if (!request.authenticated) return request.Refuse(kRespAuthFailure);
    if (!IsSafeSyncPath(object.path)) return request.Refuse(kRespProtocol);
    const StoreStatus status =
        request.server.store.Remove(object.path, object.sync_id, RemoveCheck::kBase, request.session.user);
    const uint8_t code = StoreResponse(status);
    if (code != kServerResponseOk) return request.Refuse(code);
    int result = request.WriteResponse(code);
    if (result == 0) result = ProtoWriteSection(request.channel, ZPROTO_ID_ALIVE, request.Alive());
    return request.Finish(result);
}
