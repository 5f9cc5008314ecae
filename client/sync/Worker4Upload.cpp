// A local change reaches the server: decide from the record what must go
// (nothing, the time, a delta against the last synced signature, the whole
// content, the attributes), build it in the working directory while making
// sure the file did not change underneath, offer it, send what the server
// asks for, and record what the server confirmed.
#include "Worker4.h"

#include "BlackList2.h"
#include "ConfinedDir.h"
#include "DiskFaults.h"
#include "ErrorCodes.h"
#include "FdIo.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "RSApi.h"
#include "SignMgr.h"
#include "SignatureJob.h"
#include "SyncPath.h"
#include "SystemError.h"
#include "TaskContext.h"
#include "WeakCheck.h"
#include "WorkingDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <vector>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

namespace {

// The protocol version the upload request announces.
constexpr uint32_t kProtocolMajor = 4;

// Bytes read and written at a time by a whole copy.
constexpr size_t kCopyChunk = 1 << 18;
// The private copy is the daemon's alone.
constexpr mode_t kCopyMode = 0600;

bool SameFile(const LocalEntry& entry, const struct stat& st) {
    return entry.device == static_cast<uint64_t>(st.st_dev) && entry.inode == static_cast<uint64_t>(st.st_ino);
}

// Copies the file open at |from|, from its start, to |to|, with the MD4 of
// the bytes copied in hexadecimal. |size| is what the file held when looked
// at (it may have changed since): it only sizes the buffer.
bool CopyTakingChecksum(int from, int to, int64_t size, std::string& checksum) {
    RSMD4Stream md4;
    std::vector<uint8_t> buffer(ChunkFor(size, kCopyChunk));
    for (off_t offset = 0;;) {
        const ssize_t count = DiskPread(from, buffer.data(), buffer.size(), offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;
        md4.Update(buffer.data(), static_cast<size_t>(count));
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(count))) return false;
        offset += count;
    }
    checksum = MD4ToHex(md4.Finish());
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Upload

Worker4::Outcome Worker4::UploadLocal(const std::string& path) {
    LocalEntry local;
    const LocalResult looked = folder_.Stat(path, local);
    if (looked == LocalResult::kFailed) {
        LOG_ERROR("UploadLocal: failed to get local file system info of '%s'\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (looked != LocalResult::kOk) return LocalProblem("UploadLocal", path, looked);
    if (!local.Exists()) {
        LOG_INFO("UploadLocal: '%s' cannot be uploaded (vanish)\n", path.c_str());
        return Outcome::Done(NOTIFY_GONE);
    }
    if (!local.IsRegular() && !local.IsDirectory()) {
        // Links, FIFOs, sockets and devices are never read or followed.
        LOG_INFO("UploadLocal: '%s' cannot be uploaded (unsupported file)\n", path.c_str());
        return Outcome::Done(NOTIFY_UNSUPPORTED);
    }
    if (RefusedByFilter(path, local)) return Outcome::Done(NOTIFY_UNSUPPORTED);

    ClientFileEventInfo record;
    const bool known = ReadRecord(path, record);
    UploadContext ctx;
    ctx.ack_timeout = settings_.upload_ack_timeout;
    ctx.apply_timeout = settings_.upload_apply_timeout;
    FillUploadRequest(path, local, record, ctx.request);
    if (EnsureWorkingDirectory(folder_.Root()) != 0) return -SYNC_ERR_SYSTEM;

    TempFile signature(config_.SignLocGet());
    SignatureJob signing;
    // What preparing the content found to report stands when nothing is
    // sent.
    Outcome prepared;
    if (local.IsDirectory()) {
        if (known && record.fileType != kFileTypeFile) {
            LOG_INFO("UploadLocal: Directory '%s' is already up-to-date, finish upload\n", path.c_str());
            return 0;
        }
        if (!known && HoldsOnlyLocalEntries(path)) {
            // Uploading it would bring back, empty, a folder the server
            // removed; a file that syncs, once added, brings it along.
            LOG_INFO("UploadLocal: Directory '%s' holds only entries the filter keeps local; not uploaded\n",
                     path.c_str());
            return Outcome::Done(NOTIFY_UNSUPPORTED);
        }
        ctx.request.object_type = kFileTypeDirectory;
    } else {
        prepared = PrepareFileBlock(path, record, ctx.request, signing, signature, local);
        if (prepared.code < 0) {
            LOG_ERROR("UploadLocal: failed to prepare file block for '%s'. %s\n", path.c_str(),
                      GetErrorString(prepared.code));
            return prepared;
        }
    }
    if (PrepareMacAttrFile(record, path, ctx.request) != 0) {
        LOG_ERROR("UploadLocal: Failed to PrepareAttrFile for '%s', retry ...\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (NewerLocalEvent()) {
        LOG_INFO("PrepareFileBlock: Detect modification of '%s' after mac attribute is done, try it again\n",
                 path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    if (!local.IsDirectory() && ctx.request.data_blocks == kBlockCommonAttr) {
        KeepRecordedTime(path, local, record);
        return Outcome::Done(prepared.notify);
    }
    if (local.time_clamped) {
        LOG_WARNING("UploadLocal: the time of '%s' is outside what the server can hold; it goes as %u\n",
                    path.c_str(), ctx.request.attributes.mtime);
    }
    const int result = ExchangeUpload(ctx);
    if (result != 0) return result;
    // Without its signature the record is not written: the retry finds
    // the server holding this content and records it then.
    if (signing.Started() && signing.Wait() != 0) {
        LOG_ERROR("PrepareFileBlock: Failed to calculate signature for '%s', retry ...\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    return AnswerUpload(path, local, ctx, record, signature);
}

bool Worker4::RefusedByFilter(const std::string& path, const LocalEntry& local) {
    const uint64_t length = GetFullPath(path).size();
    if (local.IsDirectory()) {
        const int blocked = TestDirectory(path, length);
        if (blocked == 0) return false;
        LOG_WARNING("UploadLocal: Directory '%s' cannot be uploaded (blocked: %d)\n", path.c_str(), blocked);
    } else {
        int blocked = TestFile(path, local.info.size, length);
        if (blocked == 0) blocked = CheckFileByPlatform(GetFullPath(path));
        if (blocked == 0) return false;
        LOG_WARNING("UploadLocal: '%s' cannot be uploaded (blocked: %d)\n", path.c_str(), blocked);
    }
    return true;
}

bool Worker4::NewerLocalEvent() const {
    int server_count = 0, local_count = 0;
    context_.Counts(server_count, local_count);
    return local_count >= 1;
}

void Worker4::FillUploadRequest(const std::string& path, const LocalEntry& local, const ClientFileEventInfo& record,
                                UploadRequest& request) const {
    request.dialect = UploadDialect::ForGeneration(generation_);
    request.session = GetSession();
    request.meta_blocks = kMetaProtocolVersion | kMetaFilterVersion;
    request.protocol_version = ProtocolVersion();
    request.protocol_version.major_number = kProtocolMajor;
    request.filter_version = FilterVersion();
    request.filter_version.major_number = static_cast<uint32_t>(black_list_.GetMajorVersion());
    request.filter_version.minor_number = static_cast<uint32_t>(black_list_.GetMinorVersion());
    request.base = ObjectID{record.syncID, path};
    request.object_type = kFileTypeFile;
    request.sync_blocks = kBlockAll;
    request.data_blocks = kBlockCommonAttr;
    request.attributes.mtime = local.info.mtime;
}

Worker4::Outcome Worker4::PrepareFileBlock(const std::string& path, const ClientFileEventInfo& record,
                                           UploadRequest& request, SignatureJob& signing, TempFile& signature,
                                           LocalEntry& seen) {
    const LocalResult looked = folder_.Stat(path, seen);
    if (looked == LocalResult::kFailed) {
        LOG_ERROR("PrepareFileBlock: Failed to get file status for '%s', redo\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (looked != LocalResult::kOk) return LocalProblem("PrepareFileBlock", path, looked);
    // Gone or replaced by something else: the next look decides.
    if (!seen.IsRegular()) return -SYNC_ERR_INTERRUPTED;
    const bool known = record.syncID != 0;
    if (known && !LocallyModified(seen.info, record, std::string()) && WeakCheckTrusted(record)) {
        LOG_INFO("PrepareFileBlock: File '%s' is not modified (weak check)\n", path.c_str());
        KeepCapture(record);
        return 0;
    }

    // Every read goes through one descriptor of the file that was looked at.
    CaptureContent();
    UniqueFd file;
    if (folder_.OpenRegular(path, file) != LocalResult::kOk) {
        const int open_error = errno;
        // Still the entry that was looked at: it cannot be read (its
        // permissions, a failing disk), which waiting may mend.
        LocalEntry now;
        if (folder_.Stat(path, now) == LocalResult::kOk && now.SameAs(seen)) {
            LOG_ERROR("PrepareFileBlock: '%s' cannot be read: %s\n", path.c_str(), SystemErrorText(open_error).c_str());
            return -SYNC_ERR_SYSTEM;
        }
    }
    struct stat opened;
    if (!file.valid() || fstat(file.get(), &opened) != 0 || !SameFile(seen, opened)) {
        LOG_INFO("PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                 path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    const bool delta_possible = known && record.fileType == kFileTypeFile && !record.signPath.empty() &&
                                IsFileExist(record.signPath);
    std::string checksum;
    FileBlock::Description content;
    int result = 0;
    if (delta_possible) {
        if (!ChecksumOfFd(file.get(), checksum)) {
            LOG_ERROR("PrepareFileBlock: Failed to calculate checksum for '%s', try it again\n", path.c_str());
            return -SYNC_ERR_SYSTEM;
        }
        if (checksum == record.fileCheckSum) {
            LOG_INFO("PrepareFileBlock: File content of '%s' is not changed\n", path.c_str());
            return 0;
        }
        result = BuildDeltaFile(path, file.get(), record.signPath, content, signature);
    } else {
        result = BuildWholeCopy(path, file.get(), opened.st_size, content, checksum, signing, signature);
    }
    if (result != 0) return result;
    if (NewerLocalEvent()) {
        LOG_INFO("PrepareFileBlock: Detect modification of '%s' while calculating signature, try it again\n",
                 path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }

    // What was read is only sent if the file is still what it was before.
    LocalEntry after;
    if (folder_.Stat(path, after) != LocalResult::kOk) {
        LOG_ERROR("PrepareFileBlock: Failed to get file status for '%s', undo\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    const int same = StillAsRead(file.get(), content, checksum);
    if (same < 0) {
        LOG_ERROR("PrepareFileBlock: Failed to calculate checksum for '%s', try it again\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (!after.SameAs(seen)) {
        LOG_INFO("PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
                 path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    if (same == 0) {
        LOG_INFO("PrepareFileBlock: File '%s' is modified while preparing upload (hash not match), try it again\n",
                 path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    request.data_blocks |= kBlockContent;
    request.content = content;
    request.content.size = seen.info.size;
    request.content.checksum = checksum;
    return 0;
}

int Worker4::StillAsRead(int file, const FileBlock::Description& content, const std::string& checksum) {
    // A whole copy is compared byte for byte, which says at least what a
    // second checksum would, in a fraction of its time.
    if (content.delta_type == kPayloadPlain) {
        UniqueFd copy(open(content.data.getPath().c_str(), O_RDONLY | O_CLOEXEC));
        return copy.valid() ? SameBytes(file, copy.get()) : -1;
    }
    std::string checksum_after;
    if (!ChecksumOfFd(file, checksum_after)) return -1;
    return checksum_after == checksum ? 1 : 0;
}

int Worker4::BuildDeltaFile(const std::string& path, int file, const std::string& base_signature,
                            FileBlock::Description& content, TempFile& signature) {
    content.data = TempFile(folder_.WorkingDirectory());
    if (content.data.create() != 0) {
        LOG_ERROR("PrepareFileBlock: Failed to create TempFile, try it again\n");
        return -SYNC_ERR_SYSTEM;
    }
    const std::string source = DescriptorPath(file);
    if (CalculateDelta(base_signature, source, content.data) != 0) {
        LOG_NOTE("PrepareFileBlock: Failed to generate delta for '%s', try it again\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    LOG_DEBUG("PrepareFileBlock: delta is ready (%s)\n", content.data.getPath().c_str());
    content.delta_type = kPayloadDelta;
    if (NewerLocalEvent()) {
        LOG_INFO("PrepareFileBlock: Detect modification of '%s' while calculating delta, try it again\n",
                 path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    if (signature.create() != 0) {
        LOG_ERROR("PrepareFileBlock: Failed to create signature \n");
        return -SYNC_ERR_SYSTEM;
    }
    LOG_DEBUG("calucaling new signature for '%s'\n", path.c_str());
    if (CalculateSignature(source, signature) != 0) {
        LOG_ERROR("PrepareFileBlock: Failed to calculate signature for '%s', retry ...\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}

int Worker4::BuildWholeCopy(const std::string& path, int file, off_t size, FileBlock::Description& content,
                            std::string& checksum, SignatureJob& signing, TempFile& signature) {
    LOG_DEBUG("PrepareFileBlock: Cannot retrieve base event info for file '%s'\n", path.c_str());
    content.data = TempFile(folder_.WorkingDirectory());
    if (content.data.create() != 0) {
        LOG_ERROR("PrepareFileBlock: Failed to create TempFile, try it again\n");
        return -SYNC_ERR_SYSTEM;
    }
    // Sent from a copy: what goes is what was read, whatever the file does
    // during the transfer. The checksum is of the bytes copied, and so is
    // the signature, taken from the copy while the upload goes on.
    UniqueFd copy(OpenForRewrite(content.data.getPath(), kCopyMode));
    if (!copy.valid() || !CopyTakingChecksum(file, copy.get(), size, checksum) || copy.close() != 0) {
        LOG_ERROR("PrepareFileBlock: Failed to copy from '%s' to '%s', retry upload\n", path.c_str(),
                  content.data.getPath().c_str());
        return -SYNC_ERR_SYSTEM;
    }
    content.delta_type = kPayloadPlain;
    LOG_DEBUG("calucaling new signature for '%s'\n", path.c_str());
    if (!signing.Start(content.data.getPath(), signature)) {
        LOG_ERROR("PrepareFileBlock: Failed to create signature \n");
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}

int Worker4::PrepareMacAttrFile(const ClientFileEventInfo& record, const std::string& path, UploadRequest& request) {
    // A recorded hash with no attributes left: an attribute file still
    // goes, to clear them on the server.
    if (!CheckHasMacAttr(path) && record.macHash.empty()) {
        LOG_INFO("'%s' does not have Mac attributes\n", GetFullPath(path).c_str());
        return 0;
    }
    FileBlock::Description packed;
    if (PackAttributes(path, std::string(), packed) != 0) return -SYNC_ERR_SYSTEM;
    // The recorded hash is the local pack's (also after a download), so an
    // unchanged set sends nothing, and attributes this machine could not
    // store stay on the server.
    if (!record.macHash.empty() && record.macHash == packed.checksum) {
        LOG_INFO("Mac hash is same as in db %s %s\n", packed.checksum.c_str(), record.macHash.c_str());
        return 0;
    }
    LOG_INFO("Mac attr hash is %s, size is %llu\n", packed.checksum.c_str(),
             static_cast<unsigned long long>(packed.size));
    request.data_blocks |= kBlockMacAttr;
    request.mac_attributes = packed;
    return 0;
}

void Worker4::KeepRecordedTime(const std::string& path, const LocalEntry& seen, const ClientFileEventInfo& record) {
    if (seen.info.mtime == record.fileModTime) return;
    LOG_INFO("UploadLocal: File content and attr of '%s' is not changed, adjust mtime back\n", path.c_str());
    SetTimesIfUnchanged(path, seen, record.fileModTime);
}

void Worker4::SetTimesIfUnchanged(const std::string& path, const LocalEntry& seen, uint32_t mtime) {
    LocalEntry now;
    if (folder_.Stat(path, now) != LocalResult::kOk || !now.SameAs(seen)) {
        LOG_INFO("UploadLocal: '%s' changed meanwhile; its time is left as it is\n", path.c_str());
        return;
    }
    if (folder_.SetTimes(path, mtime) != LocalResult::kOk) {
        LOG_WARNING("UploadLocal: cannot set the time of '%s'\n", path.c_str());
    }
}

int Worker4::ExchangeUpload(UploadContext& ctx) {
    const ServerLink::Outcome outcome = RunExchange([this, &ctx](Channel& channel, uint32_t& alive) {
        const int result = ProtoUploadObject(channel, ctx, who_);
        alive = ctx.alive;
        return result;
    });
    if (outcome.admission != 0) {
        LOG_ERROR("UploadFile: Failed to establish communication channel.\n");
        return outcome.admission;
    }
    if (outcome.result != 0) {
        LOG_ERROR("Worker (%d): fail to upload '%s'. %s.\n", GetId(), ctx.request.base.path.c_str(),
                  GetErrorString(outcome.result));
    }
    return outcome.result;
}

Worker4::Outcome Worker4::AnswerUpload(const std::string& path, const LocalEntry& seen, UploadContext& ctx,
                                       const ClientFileEventInfo& record, TempFile& signature) {
    const bool is_directory = ctx.request.object_type == kFileTypeDirectory;
    switch (ctx.response) {
    case kServerResponseOk: {
        // The record is only for what was asked and confirmed.
        if (ctx.object.path != path) {
            LOG_ERROR("UploadLocal: the server confirmed '%s' for an upload of '%s'\n", ctx.object.path.c_str(),
                      path.c_str());
            return -SYNC_ERR_PROTOCOL;
        }
        if (ctx.attributes.mtime != seen.info.mtime) {
            LOG_DEBUG("Worker (%d): set modified time back to sync with server.\n", GetId());
            SetTimesIfUnchanged(path, seen, ctx.attributes.mtime);
        }
        if (CommitDatabase(path, ctx, record, signature) != 0) {
            LOG_ERROR("UploadLocal: Failed to update local event database.\n");
            return -SYNC_ERR_SYSTEM;
        }
        Outcome uploaded = Outcome::Done(NOTIFY_UPLOADED);
        // Read before the upload: the server held a synced version.
        uploaded.replaced = record.syncID != 0;
        RemoveIfGone(path, ctx.object.sync_id, uploaded.follow_ups);
        return uploaded;
    }
    case kRespNoEntry:
        LOG_INFO("UploadFile: file is removed during transfer, try it again.\n");
        return -SYNC_ERR_INTERRUPTED;
    case kRespConflict:
        LOG_INFO("UploadFile: Pathname '%s' conflict.\n", path.c_str());
        return AnswerConflict(path, is_directory);
    case kRespChanged:
        // Not success: nothing was stored. The retry waits, and a server
        // event for the path that arrived meanwhile goes first.
        LOG_INFO("UploadFile: wait until '%s' is synced with server ... \n", path.c_str());
        return ProtoResp2ErrorCode(ctx.response);
    case kRespServerError: {
        const int result = ProtoResp2ErrorCode(ctx.response);
        LOG_ERROR("UploadFile: Bad response: %s\n", GetErrorString(result));
        if (record.syncID != 0 && !record.signPath.empty() && IsFileExist(record.signPath)) {
            // The server could not use our delta: the next attempt sends the
            // whole content.
            LOG_ERROR("UploadLocal: server responses error for '%s'\n", path.c_str());
            (void)SignMgr::removeSignature(record.signPath);
        }
        return result;
    }
    default: {
        const int result = ProtoResp2ErrorCode(ctx.response);
        LOG_ERROR("UploadFile: Bad response: %s\n", GetErrorString(result));
        return result;
    }
    }
}

void Worker4::RemoveIfGone(const std::string& path, uint64_t uploaded_sync_id, std::vector<Event>& follow_ups) {
    // Renamed or removed while it was uploaded (its folder's move names no
    // entry inside it): the removal follows what was recorded.
    LocalEntry now;
    if (folder_.Stat(path, now) != LocalResult::kOk || now.Exists()) return;
    // The upload may have made its folders again on the server: the
    // removal starts at the highest one gone here.
    const std::string gone = HighestGone(path);
    LOG_INFO("UploadLocal: '%s' went away while it was uploaded; '%s' is removed from the server too\n",
             path.c_str(), gone.c_str());
    Event removal;
    removal.type = EV_REMOVE;
    removal.path = gone;
    if (gone != path) removal.flags = EV_FLAG_DIR;
    // It knows of the server's state after this upload: a removal of the
    // same path the server listed before it is no answer to it.
    removal.sync_id = uploaded_sync_id;
    follow_ups.push_back(removal);
}

std::string Worker4::HighestGone(const std::string& path) const {
    std::string gone = path;
    for (size_t slash = gone.rfind('/'); slash != std::string::npos && slash > 0; slash = gone.rfind('/')) {
        LocalEntry parent;
        if (folder_.Stat(gone.substr(0, slash), parent) != LocalResult::kOk || parent.Exists()) break;
        gone.resize(slash);
    }
    return gone;
}

// ---------------------------------------------------------------------------
// Removal on the server

Worker4::Outcome Worker4::RemoveRemote(const std::string& path) {
    LocalEntry local;
    const LocalResult looked = folder_.Stat(path, local);
    if (looked == LocalResult::kFailed) {
        LOG_ERROR("RemoveRemote: cannot examine '%s'\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    // A missing watch folder, or a name in another normal form, is never a
    // reason to remove the server's copy.
    if (looked != LocalResult::kOk) return LocalProblem("RemoveRemote", path, looked);
    if (local.Exists()) {
        // The entry came back, and the merge of its removal with its new
        // event may have left no other event to upload it.
        LOG_WARNING("RemoveRemote: File '%s' cannot be removed\n", path.c_str());
        return UploadLocal(path);
    }
    ClientFileEventInfo record;
    if (FileEventDB::getEventInfo(path, record) != 0) {
        // A folder the server made for the entries uploaded into it has no
        // row of its own: it goes as the newest of them knows it.
        uint64_t below = 0;
        if (FileEventDB::getSyncIdBelow(path, below) != 0) {
            LOG_ERROR("RemoveRemote: File '%s' cannot be removed (no record)\n", path.c_str());
            return Outcome::Done(NOTIFY_GONE);
        }
        LOG_INFO("RemoveRemote: '%s' has no record of its own; removed as its recorded entries know it\n",
                 path.c_str());
        record = ClientFileEventInfo();
        record.path = path;
        record.syncID = below;
        record.fileType = kFileTypeDirectory;
        record.isExist = 1;
    }
    if (record.isExist == 0) {
        LOG_INFO("RemoveRemote: file '%s' has already been removed.\n", path.c_str());
        return Outcome::Done(NOTIFY_GONE);
    }
    RemoveContext ctx;
    ctx.session = GetSession();
    ctx.object = ObjectID{record.syncID, path};
    const int result = ExchangeRemove(ctx);
    if (result != 0) return result;
    return AnswerRemove(path, ctx, record);
}

int Worker4::ExchangeRemove(RemoveContext& ctx) {
    const ServerLink::Outcome outcome = RunExchange([this, &ctx](Channel& channel, uint32_t& alive) {
        const int result = ProtoRemoveObject(channel, ctx, who_);
        alive = ctx.alive;
        return result;
    });
    if (outcome.admission != 0) {
        LOG_ERROR("RemoveRemote: Failed to establish communication channel. %s\n", GetErrorString(outcome.admission));
        return outcome.admission;
    }
    if (outcome.result != 0) {
        LOG_INFO("RemoveRemote: failed to remove object (%s). %s.\n", ctx.object.path.c_str(),
                 GetErrorString(outcome.result));
    }
    return outcome.result;
}

Worker4::Outcome Worker4::AnswerRemove(const std::string& path, const RemoveContext& ctx,
                                       const ClientFileEventInfo& record) {
    switch (ctx.response) {
    case kServerResponseOk:
        break;
    case kRespNoEntry:
        LOG_INFO("RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry anyway.\n",
                 path.c_str());
        break;
    case kRespChanged:
        LOG_INFO("RemoveRemote: Object '%s' on the server is modified, abort anyway\n", path.c_str());
        if (record.fileType != kFileTypeFile) {
            // What changed below it on the server stays; the rescan finds
            // out what of it is gone here.
            LOG_INFO("RemoveRemote: rescan directory '%s'\n", path.c_str());
            Outcome kept = Outcome::Done(NOTIFY_GONE);
            kept.follow_ups.push_back(Event::RescanRequest(path));
            return kept;
        }
        break;
    default: {
        const int result = ProtoResp2ErrorCode(ctx.response);
        LOG_ERROR("RemoveRemote: Failed to remove '%s'. %s\n", path.c_str(), GetErrorString(result));
        return result;
    }
    }
    const int removed = FileEventDB::rmEventInfoV3(path);
    if (removed != 0) {
        LOG_ERROR("RemoveRemote: Failed to update local event database. Error code = %d\n", removed);
        return -SYNC_ERR_SYSTEM;
    }
    return Outcome::Done(NOTIFY_REMOVED_REMOTE);
}

Worker4::Outcome Worker4::RenameRemote(const std::string& from, const std::string& to) {
    // The old name goes only once the new one is safe on the server.
    Outcome uploaded = UploadLocal(to);
    if (uploaded.code != 0) return uploaded;
    // Queued now: they follow the upload's commit, and come before the
    // removal's.
    QueueFollowUps(uploaded);
    return RemoveRemote(from);
}
