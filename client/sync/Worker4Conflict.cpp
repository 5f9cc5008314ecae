// Conflicts: a local entry that holds what the server never saw is moved
// aside as a conflict copy and uploaded; a download checks its basis
// first; the server's conflict answer to an upload keeps a file aside or
// adopts the server's folder.
#include "Worker4.h"

#include "BasisCheck.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "SyncPath.h"
#include "TaskManager.h"

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

int Worker4::KeepConflictCopy(const std::string& path, bool directory) {
    std::string copy;
    if (checker_.renameConflictFile(folder_, path, config_.ClientGet(), copy) != 0) return -SYNC_ERR_SYSTEM;
    QueueConflictCopy(path, copy, directory);
    return 0;
}

void Worker4::QueueConflictCopy(const std::string& original, const std::string& copy, bool directory) {
    manager_.NotifyConflictCopy(original, copy);
    // Uploaded at once, without waiting for the detector or a rescan; a
    // directory's contents are enumerated by the expander.
    Event add;
    add.type = EV_ADD;
    add.path = copy;
    if (directory) add.flags = EV_FLAG_DIR | EV_FLAG_EXPAND;
    manager_.PushLocalEvent(add);
}

Event Worker4::FetchBack(const std::string& path) {
    Event fetch;
    fetch.type = EV_MODIFY;
    fetch.flags = EV_FLAG_SERVER;
    fetch.sync_id = kFetchBackSyncId;
    fetch.path = path;
    return fetch;
}

int Worker4::HandleDownloadConflict(const std::string& path, const LocalEntry& local,
                                    const ClientFileEventInfo& record, uint8_t object_type,
                                    const FileBlock::Description& content) {
    BasisFacts facts;
    facts.record_known = record.syncID != 0;
    facts.record_is_directory = record.fileType != 0;
    facts.record_size = record.fileSize;
    facts.record_checksum = record.fileCheckSum;
    facts.local_exists = local.Exists();
    facts.local_is_directory = local.IsDirectory();
    facts.local_is_regular = local.IsRegular();
    facts.local_size = local.info.size;
    facts.object_is_directory = object_type == kFileTypeDirectory;
    facts.content_size = content.size;
    facts.content_checksum = content.checksum;
    return CheckBasis(facts, [this, &path](std::string& checksum) {
        return folder_.Checksum(path, checksum) == LocalResult::kOk ? 0 : -1;
    });
}

Worker4::Outcome Worker4::AnswerConflict(const std::string& path, bool is_directory) {
    LocalEntry now;
    const LocalResult looked = folder_.Stat(path, now);
    if (looked != LocalResult::kOk) return LocalProblem("UploadLocal", path, looked);
    // The answer is about the kind that was offered: an entry of another
    // kind since (a folder where the file was) is the newer state, never
    // moved aside. A file edited since is still a local change.
    const bool offered_is_there = is_directory ? now.IsDirectory() : now.IsRegular();
    if (!offered_is_there) {
        LOG_INFO("UploadFile: '%s' changed since it was offered; taking it again\n", path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    if (is_directory) return AdoptServerDirectory(path);
    return MoveAsideForServer(path, false);
}

Worker4::Outcome Worker4::MoveAsideForServer(const std::string& path, bool is_directory) {
    if (KeepConflictCopy(path, is_directory) != 0) return -SYNC_ERR_SYSTEM;
    // The name is the server's version's now; no server change need
    // follow to bring it here.
    Outcome moved(-SYNC_ERR_INTERRUPTED);
    moved.follow_ups.push_back(FetchBack(path));
    return moved;
}

Worker4::Outcome Worker4::AdoptServerDirectory(const std::string& path) {
    // A folder has no content to lose: only what the server holds there
    // decides.
    DownloadContext ctx;
    ctx.session = GetSession();
    ctx.base = ObjectID{0, path};
    ctx.blocks = kBlockCommonAttr;
    ctx.response.content.data = TempFile(folder_.WorkingDirectory());
    ctx.response.mac_attributes.data = TempFile(folder_.WorkingDirectory());
    // Content was not asked for.
    ctx.response.admit_content = [](uint8_t, uint64_t) { return -SYNC_ERR_PROTOCOL; };
    const int result = ExchangeDownload(ctx);
    if (result != 0) return result;
    const DownloadResponse& response = ctx.response;
    if (response.response == kRespNoEntry) {
        LOG_INFO("UploadFile: '%s' is gone from the server meanwhile; offering it again\n", path.c_str());
        return -SYNC_ERR_INTERRUPTED;
    }
    if (response.response != kServerResponseOk) {
        const int mapped = ProtoResp2ErrorCode(response.response);
        LOG_ERROR("UploadFile: Bad response: %s\n", GetErrorString(mapped));
        return mapped;
    }
    if (response.object.path != path) {
        LOG_ERROR("UploadLocal: the server answered for '%s' when asked for '%s'\n",
                  PrintableSyncPath(response.object.path).c_str(), path.c_str());
        return -SYNC_ERR_PROTOCOL;
    }
    if (response.object_type != kFileTypeDirectory) {
        LOG_INFO("UploadFile: the server holds a file at '%s'; the folder is kept as a conflict copy\n",
                 path.c_str());
        return MoveAsideForServer(path, true);
    }
    LOG_INFO("UploadFile: the server holds '%s' as a folder already; both sides agree\n", path.c_str());
    const ClientFileEventInfo none;
    TempFile no_signature;
    Outcome finished = FinishDownload(path, ctx, none, no_signature, std::string());
    if (finished.code == 0) finished.notify = NOTIFY_UPLOADED;
    return finished;
}
