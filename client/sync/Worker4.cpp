// The worker's loop, its error table and the one place where an
// operation's outcome becomes an action, a UI event and a file status.
#include "Worker4.h"

#include "BlackList2.h"
#include "ConnectionPool.h"
#include "DiskFull.h"
#include "ErrorCodes.h"
#include "FileStatusDB.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "SyncPath.h"
#include "TaskContext.h"
#include "TaskManager.h"
#include "UiChannelFormat.h"

#include <algorithm>
#include <limits>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

namespace {

struct ErrorRow {
    int code;
    bool report;
    int action;
};

// Indexed by the negated code.
constexpr ErrorRow kErrorTable[] = {
    {0, true, Worker4::ACTION_DONE},
    {-SYNC_ERR_INTERRUPTED, false, Worker4::ACTION_TAKE_AGAIN},
    {-SYNC_ERR_IO, true, Worker4::ACTION_RETRY},
    {-SYNC_ERR_SYSTEM, false, Worker4::ACTION_RETRY},
    {-SYNC_ERR_INVALID_ARG, false, Worker4::ACTION_ABORT},
    {-SYNC_ERR_PROTOCOL, false, Worker4::ACTION_ABORT},
    {-SYNC_ERR_AUTH, true, Worker4::ACTION_RETRY_LATE},
    {-SYNC_ERR_SERVER, false, Worker4::ACTION_RETRY},
    {-SYNC_ERR_CONFLICT, false, Worker4::ACTION_ABORT},
    {-SYNC_ERR_TIMEOUT, true, Worker4::ACTION_RETRY},
    {-SYNC_ERR_VERSION, true, Worker4::ACTION_RETRY_LATE},
    {-SYNC_ERR_NO_ENTRY, false, Worker4::ACTION_ABORT},
    {-SYNC_ERR_BAD_USER, false, Worker4::ACTION_ABORT},
    {-SYNC_ERR_BAD_PASSWORD, false, Worker4::ACTION_ABORT},
    {-SYNC_ERR_DISABLED, true, Worker4::ACTION_RETRY_LATE},
    {-SYNC_ERR_QUOTA, true, Worker4::ACTION_RETRY_REPORTED},
    {-SYNC_ERR_DISK_FULL, true, Worker4::ACTION_RETRY_REPORTED},
    // The watch folder is gone (an unmounted disk, say): shown, and
    // retried until it is back.
    {-SYNC_ERR_FOLDER_MISSING, true, Worker4::ACTION_RETRY_REPORTED},
};
constexpr int kErrorRows = static_cast<int>(sizeof(kErrorTable) / sizeof(kErrorTable[0]));
static_assert(kErrorRows == SYNC_ERR_COUNT, "the error table has one row for each error code");

constexpr bool ErrorRowsInOrder() {
    for (int i = 0; i < kErrorRows; ++i) {
        if (kErrorTable[i].code != -i) return false;
    }
    return true;
}
static_assert(ErrorRowsInOrder(), "the error table's row i is the one of code -i");
constexpr int kLowestCode = -(kErrorRows - 1);

// From the fourth system error in a row the retries count as reported.
constexpr int kSystemErrorsBeforeReported = 4;

// A handed-back event waits the short retry wait, doubled each round up
// to this many doublings: a server event waiting holds the next pull back,
// so the waits stay short.
constexpr int kRetryWaitDoublings = 2;

// What a finished event tells, by what the operation did: the file status
// recorded and the event type the UI is told, by whether a synced version
// was replaced, with the side the change was carried out on.
struct NotifyRow {
    Worker4::NotifyEventType kind;
    int file_status;
    int32_t ui_event_new;
    int32_t ui_event_replaced;
    int32_t direction;
};

// Indexed by the kind.
constexpr NotifyRow kNotifyTable[] = {
    {Worker4::NOTIFY_NONE, FSTAT_SYNCED, EV_EMPTY, EV_EMPTY, 0},
    {Worker4::NOTIFY_UNSUPPORTED, FSTAT_NOT_SUPPORTED, EV_EMPTY, EV_EMPTY, 0},
    {Worker4::NOTIFY_DOWNLOADED, FSTAT_SYNCED, EV_ADD, EV_MODIFY, UiChannel::kAppliedHere},
    {Worker4::NOTIFY_REMOVED_LOCAL, FSTAT_NONE, EV_REMOVE, EV_REMOVE, UiChannel::kAppliedHere},
    {Worker4::NOTIFY_UPLOADED, FSTAT_SYNCED, EV_ADD, EV_MODIFY, UiChannel::kAppliedOnServer},
    {Worker4::NOTIFY_REMOVED_REMOTE, FSTAT_NONE, EV_REMOVE, EV_REMOVE, UiChannel::kAppliedOnServer},
    {Worker4::NOTIFY_GONE, FSTAT_NONE, EV_EMPTY, EV_EMPTY, 0},
};
constexpr int kNotifyRows = static_cast<int>(sizeof(kNotifyTable) / sizeof(kNotifyTable[0]));
static_assert(kNotifyRows == Worker4::NOTIFY_KIND_COUNT, "the notify table has one row for each kind");

constexpr bool NotifyRowsInOrder() {
    for (int i = 0; i < kNotifyRows; ++i) {
        if (kNotifyTable[i].kind != i) return false;
    }
    return true;
}
static_assert(NotifyRowsInOrder(), "the notify table's row i is the one of kind i");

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
                scope_.expand_when_done = server_removal && current.IsDir() && current.type != EV_REMOVE &&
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

void Worker4::BeginEvent() { scope_ = EventScope(); }

void Worker4::LoadRetryState(const std::string& path, bool from_exception_list) {
    const RetryState state = manager_.RetryStateOf(path);
    scope_.attempts = state.attempts;
    scope_.rounds = state.rounds;
    scope_.last_code = state.last_code;
    scope_.whole_content_next = state.whole_content;
    // Back from the exception list: the list's rounds are its retries, so
    // one more failure sets it aside again.
    if (from_exception_list) scope_.attempts = std::max(scope_.attempts, settings_.max_event_attempts - 1);
}

bool Worker4::MailboxHasNews() const { return context_.HasDelivered(); }

Worker4::Next Worker4::CarryOut(const Event& event) {
    for (;;) {
        if (GetState() != TASK_RUNNING) return Next::kKeepPath;
        Outcome outcome;
        const int action = TryOnce(event, outcome);
        const int code = outcome.code;
        if (action == ACTION_DONE) {
            lost_server_wait_.Reset();
            ExpandIfAsked(event);
            return DoneEvent(event, outcome) == 0 ? Next::kFresh : Next::kKeepPath;
        }
        if (action == ACTION_TAKE_AGAIN) return Next::kKeepPath;
        // A newer event for the path supersedes this one: never retry (or
        // give up on) an event that is already out of date.
        if (action == ACTION_SET_ASIDE) return MailboxHasNews() ? Next::kKeepPath : SetAside(event, code);
        // A failure of this event's own: other work goes first meanwhile.
        // What fails for every event alike (the account, the connection,
        // the watch folder) is waited out in place.
        if (scope_.counted) return HandBack(event, code, action);
        if (WaitFor(action, code) != 0 || MailboxHasNews()) return Next::kKeepPath;
    }
}

int Worker4::TryOnce(const Event& event, Outcome& outcome) {
    DiskFull::Clear();
    outcome = ProcessEvent(event);
    QueueFollowUps(outcome);
    outcome.code = FullDiskAsSuch(event, outcome.code);
    const int action = HandleError(outcome.code);
    if (observer_) observer_(event, outcome, action, scope_.attempts);
    return action;
}

void Worker4::QueueFollowUps(Outcome& outcome) {
    for (Event& event : outcome.follow_ups) {
        if (event.IsServer()) {
            manager_.PushServerEvent(event);
        } else {
            manager_.PushLocalEvent(event);
        }
    }
}

int Worker4::FullDiskAsSuch(const Event& event, int code) {
    attempt_.local_disk_full = code == -SYNC_ERR_SYSTEM && DiskFull::Seen();
    if (!attempt_.local_disk_full) return code;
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
              event.toString().c_str(), scope_.attempts, GetErrorString(code));
    Event kept = event;
    kept.flags |= EV_FLAG_EXCEPTION;
    manager_.AddEventToExcepList(kept);
    // The path's own failure: told as the path's, never as the account's
    // or the connection's.
    if (code < 0) {
        scope_.last_code = 0;
        manager_.NotifyPathSetAside(event.path, code);
    }
    return FinishEvent(event, true, NOTIFY_NONE) == 0 ? Next::kFresh : Next::kKeepPath;
}

Worker4::Next Worker4::HandBack(const Event& event, int code, int action) {
    if (MailboxHasNews()) return Next::kKeepPath;
    if (action == ACTION_ABORT) LOG_CRIT("abort()\n");
    ++scope_.rounds;
    const int wait_ms = RetryWaitMs();
    LOG_INFO("%s%s is tried again in %d ms, after other work (%s; attempt %d of %d)\n", who_.c_str(),
             event.toString().c_str(), wait_ms, GetErrorString(code), scope_.attempts, settings_.max_event_attempts);
    ReportPathProblem(event.path, code);
    RetryState state;
    state.attempts = scope_.attempts;
    state.rounds = scope_.rounds;
    state.last_code = scope_.last_code;
    state.whole_content = scope_.whole_content_next;
    return manager_.DeferEvent(event, state, wait_ms, this) == 0 ? Next::kFresh : Next::kKeepPath;
}

int Worker4::RetryWaitMs() const {
    const int doublings = std::min(std::max(scope_.rounds - 1, 0), kRetryWaitDoublings);
    const int64_t wait = static_cast<int64_t>(settings_.retry_wait_ms) << doublings;
    return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}

void Worker4::ReportPathProblem(const std::string& path, int code) {
    if (code == scope_.last_code) return;
    scope_.last_code = code;
    manager_.NotifyPathProblem(path, code);
}

bool Worker4::StoresCanHold(const std::string& path) const {
    // The event database keeps the path without its leading "/", the file
    // status database the watch folder followed by it.
    return path.size() - 1 <= FileEventDB::kMaxTextLength &&
           GenFStatFullPath(config_.FolderLocGet(), path).size() <= kMaxFStatPathBytes;
}

Worker4::Outcome Worker4::ProcessEvent(const Event& event) {
    attempt_ = AttemptScope();
    if (DebugEnabled()) LOG_DEBUG("Worker (%d): processEvent %s...\n", GetId(), event.toString().c_str());
    if (!WatchFolder::IsSyncable(event.path)) {
        LOG_WARNING("%srefusing the event for '%s': not a path of the watch folder\n", who_.c_str(),
                    PrintableSyncPath(event.path).c_str());
        return Outcome::Done(NOTIFY_UNSUPPORTED);
    }
    if (!StoresCanHold(event.path)) {
        // Nothing is sent or fetched: it could never be recorded.
        LOG_WARNING("%s'%s' is not supported: its path is longer than the databases hold (%zu bytes)\n",
                    who_.c_str(), PrintableSyncPath(event.path).c_str(), event.path.size());
        return Outcome::Done(NOTIFY_UNSUPPORTED);
    }
    if (event.IsServer()) {
        return event.type == EV_REMOVE ? RemoveLocal(event.path) : DownloadRemote(event.sync_id, event.path);
    }
    return event.type == EV_REMOVE ? RemoveRemote(event.path) : UploadLocal(event.path);
}

bool Worker4::CountsAsNoProgress(int code, int action) const {
    if (code == 0 || attempt_.admission_failed || attempt_.local_disk_full) return false;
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
    return attempt_.admitted && (code == -SYNC_ERR_IO || code == -SYNC_ERR_TIMEOUT);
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
            if (++scope_.system_errors >= kSystemErrorsBeforeReported) action = ACTION_RETRY_REPORTED;
        } else {
            scope_.system_errors = 0;
            scope_.patch_errors = 0;
            if (code == -SYNC_ERR_IO && notified == 1) action = ACTION_RETRY_LATE;
        }
    }
    // An event that keeps failing without progress must not hold a worker
    // for ever.
    scope_.counted = CountsAsNoProgress(code, action);
    if (scope_.counted && ++scope_.attempts >= settings_.max_event_attempts) return ACTION_SET_ASIDE;
    return action;
}

int Worker4::NotifyError(int code) { return notifier_.Notify(code); }

int Worker4::DoneEvent(const Event& event, const Outcome& outcome) {
    return FinishEvent(event, false, outcome.notify, outcome.replaced);
}

int Worker4::FinishEvent(const Event& event, bool set_aside, NotifyEventType notify, bool replaced) {
    const int file_status = set_aside ? FSTAT_NOT_SUPPORTED : kNotifyTable[notify].file_status;
    if (!set_aside && notify > NOTIFY_UNSUPPORTED) NotifyEvent(notify, replaced, event.path);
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
    // Written behind the worker's back: the next event need not wait.
    manager_.PostFileStatus(event.path, event.IsDir(), file_status, DoneSize(event, file_status));
    LOG_DEBUG("Worker (%d): processing event '%s' done\n", GetId(), event.path.c_str());
    return 0;
}

uint64_t Worker4::DoneSize(const Event& event, int file_status) const {
    // The size a server event announced, which its "syncing" row had too.
    if (event.IsServer()) return event.size;
    // A local event's row had none: the file is measured once done, one
    // stat on this thread. Without it the echo of every download (a local
    // event of the file just written) would take the download's bytes off
    // the UI's figures.
    if (file_status != FSTAT_SYNCED || event.IsDir()) return 0;
    LocalEntry local;
    if (folder_.Stat(event.path, local) != LocalResult::kOk || !local.IsRegular()) return 0;
    return local.info.size;
}

void Worker4::NotifyEvent(NotifyEventType type, bool replaced, const std::string& path) {
    const NotifyRow& row = kNotifyTable[type];
    const int32_t kind = replaced ? row.ui_event_replaced : row.ui_event_new;
    Event event;
    event.type = kind == EV_EMPTY ? EV_EMPTY : kind | row.direction;
    event.path = path;
    LOG_NOTE("event type = %d, path = %s\n", event.type, path.c_str());
    if (event.type != EV_EMPTY) manager_.NotifyEvent(event);
}

void Worker4::ExpandIfAsked(const Event& event) {
    if (!scope_.expand_when_done) return;
    scope_.expand_when_done = false;
    Event expand;
    expand.type = EV_ADD;
    expand.flags = EV_FLAG_DIR | EV_FLAG_EXPAND;
    expand.path = event.path;
    LOG_INFO("Worker (%d): '%s' is uploaded again; its entries follow\n", GetId(), event.path.c_str());
    manager_.PushLocalEvent(expand);
}
