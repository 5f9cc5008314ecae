// Records: the event database's row of an entry as read and as written
// after a download or an upload, with the time its content was captured.
#include "Worker4.h"

#include "ErrorCodes.h"
#include "Logger.h"
#include "SignMgr.h"

#include <ctime>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

bool Worker4::ReadRecord(const std::string& path, ClientFileEventInfo& record) {
    ClearCommitInfo(record);
    if (FileEventDB::getEventInfo(path, record) != 0 || record.syncID == 0 || record.isExist == 0) {
        ClearCommitInfo(record);
        return false;
    }
    return true;
}

void Worker4::ClearCommitInfo(ClientFileEventInfo& record) { record = ClientFileEventInfo(); }

int Worker4::StoreRecord(const ClientFileEventInfo& record, TempFile& signature) {
    // The row and the entry's inode go in one commit.
    LocalEntry local;
    const bool present = folder_.Stat(record.path, local) == LocalResult::kOk && local.Exists();
    bool inode_set = false;
    const int result = present ? FileEventDB::setEventInfoWithInode(record, local.inode, inode_set)
                               : FileEventDB::setEventInfo(record);
    if (result != 0) {
        LOG_ERROR("CommitDatabase: Failed to update local event database. Error code = %d\n", result);
        return -1;
    }
    if (present && !inode_set) {
        LOG_WARNING("CommitDatabase: Failed to find the inode number of %s.\n", record.path.c_str());
    }
    const std::string signature_path = signature.getPath();
    if (!signature_path.empty()) {
        signature.convert_permanent();
        (void)FSChown(signature_path);
    }
    // The weak check of later looks needs to know when the content was read.
    if (!record.signPath.empty()) (void)SignMgr::markCaptured(record.signPath, attempt_.captured);
    return 0;
}

void Worker4::CaptureContent() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        attempt_.captured = now;
    } else {
        attempt_.captured.reset();
    }
}

void Worker4::KeepCapture(const ClientFileEventInfo& record) {
    timespec then{};
    if (SignMgr::capturedAt(record.signPath, then)) {
        attempt_.captured = then;
    } else {
        attempt_.captured.reset();
    }
}

namespace {

// The record of |path| as it now is on both sides, before what the exchange
// tells of its content and attributes.
ClientFileEventInfo LiveRecord(const std::string& path, decltype(ClientFileEventInfo::syncID) sync_id,
                               decltype(ClientFileEventInfo::fileType) type) {
    ClientFileEventInfo info;
    info.syncID = sync_id;
    info.path = path;
    info.fileType = type;
    info.isExist = 1;
    return info;
}

// The signature made by the exchange, else the one the record had.
std::string SignatureOf(const TempFile& signature, const ClientFileEventInfo& record) {
    const std::string made = signature.getPath();
    return made.empty() ? record.signPath : made;
}

}  // namespace

int Worker4::CommitDatabase(const std::string& path, const DownloadContext& ctx, const ClientFileEventInfo& record,
                            TempFile& signature, const std::string& mac_hash) {
    const DownloadResponse& response = ctx.response;
    ClientFileEventInfo info = LiveRecord(path, response.object.sync_id, response.object_type);
    if (response.object_type == kFileTypeFile) {
        const bool content = (response.blocks & kBlockContent) != 0;
        info.fileSize = content ? response.content.size : record.fileSize;
        info.fileCheckSum = content ? response.content.checksum : record.fileCheckSum;
    }
    info.fileModTime = (response.blocks & kBlockCommonAttr) ? response.attributes.mtime : record.fileModTime;
    info.macHash = (response.blocks & kBlockMacAttr) ? mac_hash : record.macHash;
    info.signPath = SignatureOf(signature, record);
    return StoreRecord(info, signature);
}

int Worker4::CommitDatabase(const std::string& path, const UploadContext& ctx, const ClientFileEventInfo& record,
                            TempFile& signature) {
    const UploadRequest& request = ctx.request;
    ClientFileEventInfo info = LiveRecord(path, ctx.object.sync_id, request.object_type);
    info.fileModTime = ctx.attributes.mtime;
    if (request.object_type == kFileTypeFile) {
        const bool content = (request.data_blocks & kBlockContent) != 0;
        info.fileSize = content ? request.content.size : record.fileSize;
        info.fileCheckSum = content ? request.content.checksum : record.fileCheckSum;
    }
    info.macHash = (request.data_blocks & kBlockMacAttr) ? request.mac_attributes.checksum : record.macHash;
    info.signPath = SignatureOf(signature, record);
    return StoreRecord(info, signature);
}
