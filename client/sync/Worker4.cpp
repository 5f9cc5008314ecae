// The worker's loop, its error table and what every operation shares.
#include "Worker4.h"

#include "BlackList2.h"
#include "ConnectionPool.h"
#include "DiskFull.h"
#include "ErrorCodes.h"
#include "FileStatusDB.h"
#include "Logger.h"
#include "RSApi.h"
#include "SFSysInfo.h"
#include "SignMgr.h"
#include "SyncPath.h"
#include "TaskContext.h"
#include "TaskManager.h"
#include "copyfile_zevo.h"

#include <algorithm>
#include <ctime>
#include <limits>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

namespace {

struct ErrorRow {
    bool report;
    int action;
};

// Indexed by the negated code.
constexpr ErrorRow kErrorTable[] = {
    {true, Worker4::ACTION_DONE},             // 0 Successful
    {false, Worker4::ACTION_TAKE_AGAIN},      // -1 Interrupted
    {true, Worker4::ACTION_RETRY},            // -2 I/O error
    {false, Worker4::ACTION_RETRY},           // -3 System error
    {false, Worker4::ACTION_ABORT},           // -4 Invalid argument
    {false, Worker4::ACTION_ABORT},           // -5 Protocol error
    {true, Worker4::ACTION_RETRY_LATE},       // -6 Authentication failure
    {false, Worker4::ACTION_RETRY},           // -7 Server error
    {false, Worker4::ACTION_ABORT},           // -8 Event conflict
    {true, Worker4::ACTION_RETRY},            // -9 Connection timeout
    {true, Worker4::ACTION_RETRY_LATE},       // -10 Incompatible version
    {false, Worker4::ACTION_ABORT},           // -11 No such entry
    {false, Worker4::ACTION_ABORT},           // -12 Invalid username
    {false, Worker4::ACTION_ABORT},           // -13 Password and username not matched
    {true, Worker4::ACTION_RETRY_LATE},       // -14 Disabled
    {true, Worker4::ACTION_RETRY_REPORTED},   // -15 User quota not enough
    {true, Worker4::ACTION_RETRY_REPORTED},   // -16 Disk is full
    // The watch folder is gone (an unmounted disk, say): shown, and
    // retried until it is back.
    {true, Worker4::ACTION_RETRY_REPORTED},   // -17 Sync Folder is miss
};
constexpr int kLowestCode = -static_cast<int>(sizeof(kErrorTable) / sizeof(kErrorTable[0]) - 1);

// From the fourth system error in a row the retries count as reported.
constexpr int kSystemErrorsBeforeReported = 4;

// A handed-back event waits the short retry wait, doubled each round up
// to this many doublings: a server event waiting holds the next pull back,
// so the waits stay short.
constexpr int kRetryWaitDoublings = 2;

// File status recorded for a finished event, by what the operation did.
constexpr int kDoneStatus[] = {FSTAT_SYNCED, FSTAT_NOT_SUPPORTED, FSTAT_SYNCED, FSTAT_NONE,
                               FSTAT_SYNCED, FSTAT_NONE,          FSTAT_NONE,   FSTAT_NONE};
// Event type the UI is told, by what the operation did.
constexpr int32_t kNotifyEventTypes[] = {EV_EMPTY, EV_EMPTY, EV_MODIFY, EV_REMOVE, EV_MODIFY, EV_REMOVE, EV_EMPTY};

bool DebugEnabled() { return Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG; }

BlackList2::Variant VariantOf(int generation) {
    return generation == 3 ? BlackList2::Variant::kProtocol3 : BlackList2::Variant::kProtocol4;
}

}  // namespace

Worker4::Worker4(TaskManager& manager, TaskContext& context, int generation)
    : ServerTask(&manager, &context),
      manager_(manager),
      context_(context),
      config_(manager.GetConfig()),
      settings_(config_.SyncSettingsGet()),
      generation_(generation),
      unit_(generation == 3 ? "worker-v3" : "worker-v4"),
      black_list_(BlackList2::ForVariant(VariantOf(generation))),
      folder_(config_.FolderLocGet()),
      who_("Worker (" + std::to_string(GetId()) + "): "),
      notifier_(settings_.disconnect_grace_ms, [&manager](int code) { manager.ReportError(code); }, status_),
      lost_server_wait_(settings_.retry_wait_ms, settings_.long_retry_wait_ms),
      link_(manager.GetConnectionPool(), config_, stop_flag_, status_, who_, LOG_COMPONENT) {
    // The event daemon reports a conflict copy's rename like a user's: the
    // detector must know it for the daemon's own.
    checker_.SetRenameAnnouncer(
        [&manager](const std::string& from, const std::string& to) { manager.ExpectOwnRename(from, to); });
}

// The loop uses the members: it must end before they go.
Worker4::~Worker4() { Worker4::Stop(); }

int Worker4::Resume() {
    notifier_.Reset();
    lost_server_wait_.Reset();
    return Task::Resume();
}

int Worker4::Stop() {
    stop_flag_ = 1;
    manager_.GetConnectionPool().Interrupt();
    return Task::Stop();
}

int Worker4::LoadBlackList(const std::string& path, int generation) {
    return BlackList2::LoadBlackList(VariantOf(generation), path);
}

std::string Worker4::GetSession() const { return config_.SessionGet(); }

// ---------------------------------------------------------------------------
// The loop

void Worker4::DoTask() {
    LOG_DEBUG("Worker (%d) up\n", GetId());
    Event current, partner;
    bool fresh = true;
    for (;;) {
        const State state = GetState();
        if (state == TASK_STOPPED) break;
        if (state == TASK_PAUSED) {
            IdleMs(settings_.idle_poll_ms);
            continue;
        }
        const int count = TakeWork(fresh, current, partner);
        if (count == 0) {
            SetConnectionState(ConnectionStatus::STATE_IDLE);
            IdleMs(settings_.idle_poll_ms);
            fresh = true;
            continue;
        }
        if (count == 2) {
            if (DebugEnabled()) {
                LOG_DEBUG("checking conflict: e1: %s, e2: %s...\n", current.toString().c_str(),
                          partner.toString().c_str());
            }
            const bool server_removal = current.type == EV_REMOVE;
            if (checker_.checkConflict(current, partner) == ConflictChecker::CONFLICT_LOCAL_WINS) {
                LOG_DEBUG("decreasing pending event count\n");
                manager_.DecPendingServerEvent(this);
                // The server removal took the records of the directory's
                // subtree: nothing else would upload its entries again.
                ClientFileEventInfo record;
                expand_when_done_ = server_removal && current.IsDir() && current.type != EV_REMOVE &&
                                    !ReadRecord(current.path, record);
            }
        }
        fresh = CarryOut(current) == Next::kFresh;
    }
    LOG_DEBUG("Worker (%d) down\n", GetId());
}

int Worker4::TakeWork(bool fresh, Event& first, Event& second) {
    second.Clear();
    if (fresh) {
        Event local, server;
        const int count = manager_.PullEvent(local, server, this);
        if (count == 0) return 0;
        BeginEvent();
        LoadRetryState(server.IsEmpty() ? local.path : server.path, local.IsException() || server.IsException());
        if (count == 2) {
            first = server;
            second = local;
            return 2;
        }
        first = server.IsEmpty() ? local : server;
        return 1;
    }
    // Keeping the path: what arrived meanwhile supersedes or joins the
    // event in hand.
    TaskContext::Delivered delivered = context_.Take();
    const bool has_server = delivered.serverCount > 0;
    const bool has_local = delivered.localCount > 0;
    if (!has_server && !has_local) return 1;
    BeginEvent();
    if (first.IsServer()) {
        if (has_server) first = Supersede(first, delivered.server);
        if (has_local) second = delivered.local;
    } else {
        if (has_local) first = Supersede(first, delivered.local);
        if (has_server) {
            second = first;
            first = delivered.server;
        }
    }
    return second.IsEmpty() ? 1 : 2;
}

Event Worker4::Supersede(const Event& held, const Event& newer) {
    // The newer event does the held one's work (and is set aside in its
    // turn if it fails): a listed copy of the held one is stale now.
    if (held.IsException()) manager_.EraseEventFromExcepList(held);
    return newer;
}

void Worker4::BeginEvent() {
    expand_when_done_ = false;
    system_error_count_ = 0;
    patch_error_count_ = 0;
    whole_content_next_ = false;
    attempts_ = 0;
    rounds_ = 0;
    last_code_ = 0;
}

void Worker4::LoadRetryState(const std::string& path, bool from_exception_list) {
    const RetryState state = manager_.RetryStateOf(path);
    attempts_ = state.attempts;
    rounds_ = state.rounds;
    last_code_ = state.last_code;
    whole_content_next_ = state.whole_content;
    // Back from the exception list: the list's rounds are its retries, so
    // one more failure sets it aside again.
    if (from_exception_list) attempts_ = std::max(attempts_, settings_.max_event_attempts - 1);
}

bool Worker4::MailboxHasNews() const { return context_.HasDelivered(); }

Worker4::Next Worker4::CarryOut(const Event& event) {
    for (;;) {
        if (GetState() != TASK_RUNNING) return Next::kKeepPath;
        DiskFull::Clear();
        const int code = FullDiskAsSuch(event, ProcessEvent(event));
        const int action = HandleError(code);
        if (action == ACTION_DONE) {
            lost_server_wait_.Reset();
            ExpandIfAsked(event);
            return DoneEvent(event) == 0 ? Next::kFresh : Next::kKeepPath;
        }
        if (action == ACTION_TAKE_AGAIN) return Next::kKeepPath;
        // A newer event for the path supersedes this one: never retry (or
        // give up on) an event that is already out of date.
        if (action == ACTION_SET_ASIDE) return MailboxHasNews() ? Next::kKeepPath : SetAside(event, code);
        // A failure of this event's own: other work goes first meanwhile.
        // What fails for every event alike (the account, the connection,
        // the watch folder) is waited out in place.
        if (counted_) return HandBack(event, code, action);
        if (WaitFor(action, code) != 0 || MailboxHasNews()) return Next::kKeepPath;
    }
}

int Worker4::FullDiskAsSuch(const Event& event, int code) {
    local_disk_full_ = code == -SYNC_ERR_SYSTEM && DiskFull::Seen();
    if (!local_disk_full_) return code;
    // Not this file's fault: it waits for space, shown, and is never set
    // aside for it.
    LOG_ERROR("%s'%s' waits for space: %s\n", who_.c_str(), event.path.c_str(), GetErrorString(-SYNC_ERR_DISK_FULL));
    return -SYNC_ERR_DISK_FULL;
}

int Worker4::WaitFor(int action, int code) {
    if (action == ACTION_ABORT) LOG_CRIT("abort()\n");
    if (code == -SYNC_ERR_IO || code == -SYNC_ERR_TIMEOUT) return WaitMs(lost_server_wait_.Next());
    return WaitMs(action == ACTION_RETRY_LATE ? settings_.long_retry_wait_ms : settings_.retry_wait_ms);
}

Worker4::Next Worker4::SetAside(const Event& event, int code) {
    LOG_ERROR("%ssetting %s aside after %d attempts (%s); it is tried again later\n", who_.c_str(),
              event.toString().c_str(), attempts_, GetErrorString(code));
    Event kept = event;
    kept.flags |= EV_FLAG_EXCEPTION;
    manager_.AddEventToExcepList(kept);
    // The path's own failure: told as the path's, never as the account's
    // or the connection's.
    if (code < 0) {
        last_code_ = 0;
        manager_.NotifyPathSetAside(event.path, code);
    }
    return FinishEvent(event, true) == 0 ? Next::kFresh : Next::kKeepPath;
}

Worker4::Next Worker4::HandBack(const Event& event, int code, int action) {
    if (MailboxHasNews()) return Next::kKeepPath;
    if (action == ACTION_ABORT) LOG_CRIT("abort()\n");
    ++rounds_;
    const int wait_ms = RetryWaitMs();
    LOG_INFO("%s%s is tried again in %d ms, after other work (%s; attempt %d of %d)\n", who_.c_str(),
             event.toString().c_str(), wait_ms, GetErrorString(code), attempts_, settings_.max_event_attempts);
    ReportPathProblem(event.path, code);
    RetryState state;
    state.attempts = attempts_;
    state.rounds = rounds_;
    state.last_code = last_code_;
    state.whole_content = whole_content_next_;
    return manager_.DeferEvent(event, state, wait_ms, this) == 0 ? Next::kFresh : Next::kKeepPath;
}

int Worker4::RetryWaitMs() const {
    const int doublings = std::min(std::max(rounds_ - 1, 0), kRetryWaitDoublings);
    const int64_t wait = static_cast<int64_t>(settings_.retry_wait_ms) << doublings;
    return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}

void Worker4::ReportPathProblem(const std::string& path, int code) {
    if (code == last_code_) return;
    last_code_ = code;
    manager_.NotifyPathProblem(path, code);
}

bool Worker4::StoresCanHold(const std::string& path) const {
    // The event database keeps the path without its leading "/", the file
    // status database the watch folder followed by it.
    return path.size() - 1 <= FileEventDB::kMaxTextLength &&
           GenFStatFullPath(config_.FolderLocGet(), path).size() <= kMaxFStatPathBytes;
}

int Worker4::ProcessEvent(const Event& event) {
    notify_type_ = NOTIFY_NONE;
    admission_failed_ = false;
    admitted_ = false;
    if (DebugEnabled()) LOG_DEBUG("Worker (%d): processEvent %s...\n", GetId(), event.toString().c_str());
    if (!WatchFolder::IsSyncable(event.path)) {
        LOG_WARNING("%srefusing the event for '%s': not a path of the watch folder\n", who_.c_str(),
                    PrintableSyncPath(event.path).c_str());
        notify_type_ = NOTIFY_UNSUPPORTED;
        return 0;
    }
    if (!StoresCanHold(event.path)) {
        // Nothing is sent or fetched: it could never be recorded.
        LOG_WARNING("%s'%s' is not supported: its path is longer than the databases hold (%zu bytes)\n",
                    who_.c_str(), PrintableSyncPath(event.path).c_str(), event.path.size());
        notify_type_ = NOTIFY_UNSUPPORTED;
        return 0;
    }
    if (event.IsServer()) {
        return event.type == EV_REMOVE ? RemoveLocal(event.path) : DownloadRemote(event.sync_id, event.path);
    }
    return event.type == EV_REMOVE ? RemoveRemote(event.path) : UploadLocal(event.path);
}

bool Worker4::CountsAsNoProgress(int code, int action) const {
    if (code == 0 || admission_failed_ || local_disk_full_) return false;
    if (action == ACTION_ABORT) return true;
    switch (-code) {
    case SYNC_ERR_INTERRUPTED:
    case SYNC_ERR_SYSTEM:
    // The server's refusals of this entry.
    case SYNC_ERR_SERVER:
    case SYNC_ERR_QUOTA:
    case SYNC_ERR_DISK_FULL:
        return true;
    case SYNC_ERR_IO:
    case SYNC_ERR_TIMEOUT:
        return IsCutExchange(code);
    default:
        return false;
    }
}

bool Worker4::IsCutExchange(int code) const {
    return admitted_ && (code == -SYNC_ERR_IO || code == -SYNC_ERR_TIMEOUT);
}

int Worker4::HandleError(int code) {
    int action;
    if (code > 0 || code < kLowestCode) {
        LOG_CRIT("Worker (%d): unknown error code [%d].\n", GetId(), code);
        action = ACTION_ABORT;
    } else {
        LOG_INFO("Worker (%d): HandleError: %s.\n", GetId(), GetErrorString(code));
        const ErrorRow& row = kErrorTable[-code];
        // An exchange that ended mid-way on an admitted channel is this
        // entry's failure, not a lost connection.
        const int notified = row.report && !IsCutExchange(code) ? NotifyError(code) : 0;
        action = row.action;
        if (action == ACTION_ABORT) {
            LOG_CRIT("Worker (%d): unexpected error code [%d].\n", GetId(), code);
        } else if (code == -SYNC_ERR_SYSTEM) {
            if (++system_error_count_ >= kSystemErrorsBeforeReported) action = ACTION_RETRY_REPORTED;
        } else {
            system_error_count_ = 0;
            patch_error_count_ = 0;
            if (code == -SYNC_ERR_IO && notified == 1) action = ACTION_RETRY_LATE;
        }
    }
    // An event that keeps failing without progress must not hold a worker
    // for ever.
    counted_ = CountsAsNoProgress(code, action);
    if (counted_ && ++attempts_ >= settings_.max_event_attempts) return ACTION_SET_ASIDE;
    return action;
}

int Worker4::NotifyError(int code) { return notifier_.Notify(code); }

int Worker4::DoneEvent(const Event& event) { return FinishEvent(event, false); }

int Worker4::FinishEvent(const Event& event, bool set_aside) {
    if (set_aside) {
        file_status_ = FSTAT_NOT_SUPPORTED;
        notify_type_ = NOTIFY_NONE;
    } else {
        file_status_ = kDoneStatus[notify_type_];
        if (notify_type_ > NOTIFY_UNSUPPORTED) {
            NotifyEvent(notify_type_, event.path);
            notify_type_ = NOTIFY_NONE;
        }
    }
    // Done with, even when newer events for the path wait in the mailbox:
    // a set-aside event of the path is stale now, whichever event synced it.
    if (!set_aside) manager_.DropFromExcepList(event.path);
    int server_count = 0, local_count = 0;
    context_.Counts(server_count, local_count);
    if (server_count + local_count != 0) return -1;
    if (manager_.DoneEvent(event) != 0) {
        LOG_DEBUG("Worker (%d): processing event '%s' not yet done.\n", GetId(), event.path.c_str());
        return -1;
    }
    if (file_status_ != -1) {
        // Written behind the worker's back: the next event need not wait.
        manager_.PostFileStatus(event.path, event.IsDir(), file_status_);
        file_status_ = -1;
    }
    LOG_DEBUG("Worker (%d): processing event '%s' done\n", GetId(), event.path.c_str());
    return 0;
}

void Worker4::NotifyEvent(int type, const std::string& path) {
    Event event;
    event.type = kNotifyEventTypes[type];
    event.path = path;
    LOG_NOTE("event type = %d, path = %s\n", event.type, path.c_str());
    if (event.type != EV_EMPTY) manager_.NotifyEvent(event);
}

// ---------------------------------------------------------------------------
// Shared by the operations

ServerLink::Outcome Worker4::RunExchange(const ServerLink::Exchange& exchange) {
    const ServerLink::Outcome outcome = link_.Run(exchange);
    admission_failed_ = outcome.admission != 0;
    admitted_ = outcome.admission == 0;
    return outcome;
}

int Worker4::TestFile(const std::string& path, uint64_t size, uint64_t pathLength) const {
    int result = black_list_.TestFullPathSize(pathLength);
    if (result == 0) result = black_list_.TestFileSize(size);
    if (result == 0) result = black_list_.TestFilePath(path);
    return result;
}

int Worker4::TestDirectory(const std::string& path, uint64_t pathLength) const {
    const int result = black_list_.TestFullPathSize(pathLength);
    return result != 0 ? result : black_list_.TestDirectoryPath(path);
}

int Worker4::CheckFileByPlatform(const std::string&) const { return 0; }

bool Worker4::CheckHasMacAttr(const std::string& path) const {
    return folder_.HasAttributes(path, black_list_.GetFilter());
}

// A check without a worker (both generations share it): its lines name
// the plain unit.
#pragma push_macro("LOG_UNIT")
#undef LOG_UNIT
#define LOG_UNIT "worker"
bool Worker4::LocallyModified(const FILE_INFO& local, const ClientFileEventInfo& record, const std::string& checksum) {
    const bool record_is_directory = record.fileType != 0;
    if (local.type == FILE_KIND_DIRECTORY) {
        if (record_is_directory) return false;
        LOG_INFO("ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n", local.path.c_str());
        return true;
    }
    if (record_is_directory) {
        LOG_INFO("ModificationCheck: '%s' appears as DIR in database, but now it is a file\n", local.path.c_str());
        return true;
    }
    if (local.type != FILE_KIND_REGULAR) return false;
    if (local.size != record.fileSize || local.mtime != record.fileModTime) {
        LOG_INFO("ModificationCheck: '%s' is modified (size and mtime not match)\n", local.path.c_str());
        return true;
    }
    if (checksum.empty() || checksum == record.fileCheckSum) return false;
    LOG_INFO("ModificationCheck: '%s' is modified (hash does not match)\n", local.path.c_str());
    return true;
}
#pragma pop_macro("LOG_UNIT")

bool Worker4::MatchesRecord(const std::string& path, const LocalEntry& local,
                            const ClientFileEventInfo& record) const {
    if (record.syncID == 0 || !local.Exists()) return false;
    if (local.IsDirectory()) return record.fileType != 0;
    // A link or a FIFO where the record has content was put there here.
    if (!local.IsRegular() || LocallyModified(local.info, record, std::string())) return false;
    // Same size in the same second is not the same content.
    std::string checksum;
    if (folder_.Checksum(path, checksum) != LocalResult::kOk) return false;
    if (checksum == record.fileCheckSum) return true;
    LOG_INFO("ModificationCheck: '%s' is modified (hash does not match)\n", local.info.path.c_str());
    return false;
}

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

void Worker4::FetchBack(const std::string& path) {
    Event fetch;
    fetch.type = EV_MODIFY;
    fetch.flags = EV_FLAG_SERVER;
    fetch.sync_id = kFetchBackSyncId;
    fetch.path = path;
    manager_.PushServerEvent(fetch);
}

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
    if (!record.signPath.empty()) (void)SignMgr::markCaptured(record.signPath, captured_);
    return 0;
}

void Worker4::CaptureContent() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        captured_ = now;
    } else {
        captured_.reset();
    }
}

void Worker4::KeepCapture(const ClientFileEventInfo& record) {
    timespec then{};
    if (SignMgr::capturedAt(record.signPath, then)) {
        captured_ = then;
    } else {
        captured_.reset();
    }
}

int Worker4::PackAttributes(const std::string& path, const std::string& plain_file,
                            FileBlock::Description& packed) const {
    packed.data = TempFile(folder_.WorkingDirectory());
    if (packed.data.create() != 0) {
        LOG_ERROR("PrepareAttrFile: Failed to create signature \n");
        return -SYNC_ERR_SYSTEM;
    }
    const std::string& out = packed.data.getPath();
    const Filter& filter = black_list_.GetFilter();
    // A positive result (values that did not fit) is a packed file still.
    const bool done = plain_file.empty()
                          ? folder_.PackAttributes(path, out, filter) == LocalResult::kOk
                          : copyfile_zevo(plain_file.c_str(), out.c_str(), nullptr, COPYFILE_PACK | COPYFILE_XATTR,
                                          filter) >= 0;
    if (!done) {
        LOG_ERROR("PrepareAttrFile: Failed to pack adouble file \n");
        return -SYNC_ERR_SYSTEM;
    }
    FILE_INFO info;
    if (FSStat(out, info) != 0 || !info.exist) {
        LOG_ERROR("PrepareAttrFile: copyfile_zevo done but can`t stat \n");
        return -SYNC_ERR_SYSTEM;
    }
    packed.size = info.size;
    packed.delta_type = kPayloadPlain;
    if (CalculateMD4(out, packed.checksum) != 0) {
        LOG_ERROR("PrepareAttrFile: failed to calculate md4 checksum for mac attribute file\n");
        return -SYNC_ERR_SYSTEM;
    }
    return 0;
}

int Worker4::CalculateMD4(const std::string& file, std::string& checksum) const {
    MD4Digest digest;
    if (RSCalcMD4(file, digest) != 0) {
        LOG_ERROR("CaculateMD4: Failed to calculate checksum for '%s'\n", file.c_str());
        return -1;
    }
    checksum = MD4ToHex(digest);
    return 0;
}

int Worker4::CalculateSignature(const std::string& file, TempFile& signature) const {
    if (RSCalcSign(file, signature.getPath()) != 0) {
        LOG_ERROR("CalculateSignature: Failed to calculate signature for '%s'\n", file.c_str());
        return -1;
    }
    return 0;
}

int Worker4::CalculateDelta(const std::string& signature, const std::string& file, TempFile& delta) const {
    if (RSCalcDelta(signature, file, delta.getPath()) != 0) {
        LOG_NOTE("CalculateDelta: Failed to calculate delta for '%s', upload whole file\n", file.c_str());
        return -1;
    }
    LOG_DEBUG("delta: %s, signature: %s\n", delta.getPath().c_str(), signature.c_str());
    return 0;
}
