/*
 * Routes file events pushed in from outside to the worker tasks. Local and server events are
 * checked and then either put in two path-keyed EventLists or handed to the mailbox of the worker
 * holding their path in registry_. Workers take them through PullEvent and give the path back
 * through DoneEvent, DeferEvent or PushExcepEvent. pending_server_events_ counts server events not
 * yet done, server_chain_ marks workers holding a counted one, and reaching 0 wakes the syncer.
 * Failed events wait in deferred_ or in the exception list file, retried in rounds with growing
 * waits; all this state is under mutex_, with ExcepList::mutex taken second.
 */
#include "TaskManager.h"

#include "CodePage.h"
#include "ConnectionPool.h"
#include "ErrorCodes.h"
#include "ExcepList.h"
#include "FileStatusDB.h"
#include "FileOp.h"
#include "LocalName.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "TaskFactory.h"
#include "TransportSettings.h"
#include "UiReporter.h"

#include <algorithm>
#include <chrono>
#include <limits>

#define LOG_COMPONENT "client_task_mgr_debug"
#define LOG_UNIT "client-task-mgr"

namespace {

// The share's root; IssueRescan matches waiting root rescans against it.
constexpr const char* kRescanPath = "/";

// Work types are taken as the contiguous range EV_ADD through EV_RENAME of the type values.
bool IsWorkType(int32_t type) { return type >= EV_ADD && type <= EV_RENAME; }

// The rounds of the exception list grow apart up to this many times the
// first wait (by default 2 minutes, then up to about 2 hours).
constexpr int64_t kExcepRoundGrowthLimit = 64;

// Steady clock milliseconds, the same scale as the due times kept in deferred_; a change of the
// wall clock does not move them.
int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr const char* kTooLongText = "is too long";

// How long a folder's removal waits before it looks again whether the
// nested path another worker holds is done.
constexpr int64_t kNestedRemovalWaitMs = 50;

// Checked before building toString() text, so the formatting runs only when the message is
// written.
bool DebugEnabled() { return Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG; }

bool InfoEnabled() { return Logger::ThresholdOf(LOG_COMPONENT) >= Logger::INFO; }

// Composed form in place; false (path untouched) when it cannot be made.
bool NormalisePath(std::string& path) {
    std::string composed;
    // A non-zero result is a failure, and path keeps its original bytes.
    if (SyncUTF8ToNFC(path, composed) != 0) return false;
    path = std::move(composed);
    return true;
}

}  // namespace

std::string GenFStatFullPath(const std::string& watch_folder, const std::string& relative_path) {
    // No separator is inserted: the relative path is appended as it is.
    return watch_folder + relative_path;
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

TaskManager::TaskManager(int worker_count, int proto_version, const Ports& ports, std::unique_ptr<PortsOwner> owner)
    : TaskManager(worker_count, proto_version, ports) {
    // The owner lives only as long as the manager; the ports themselves are taken by the other
    // constructor.
    owned_ports_ = std::move(owner);
}

TaskManager::TaskManager(int worker_count, int proto_version, const Ports& ports)
    : config_(ports.config),
      ui_(ports.ui),
      file_status_(ports.file_status),
      status_queue_(file_status_,
                    [this](const FileStatusInfo& change, int tag) { ReportFileStatusFailure(change, tag); }) {
    // Versions above 3 carry a minor digit: 40 and 41 give 4, while 3 gives 3.
    const int major = proto_version <= 3 ? proto_version : proto_version / 10;
    if (worker_count < 0) worker_count = 0;

    const TransportSettings transport = TransportSettingsFromConfig(ports.config, major);
    LogTransportWarnings(transport, ports.config.IsUseSSL(), major);

    // One flag per worker, true while that worker holds a server event that pending_server_events_
    // counts.
    server_chain_.assign(static_cast<size_t>(worker_count), false);
    for (int i = 0; i < worker_count; ++i) {
        contexts_.push_back(std::make_unique<TaskContext>());
        contexts_.back()->Reset();
    }
    // Slots stay null where the factory makes no worker; every loop over workers_ skips those.
    workers_.resize(static_cast<size_t>(worker_count));

    // Ids follow this order: expander, syncer, workers.
    expander_ = ports.factory.MakeExpander(*this);
    // Every worker can hold a connection while the syncer pulls.
    const size_t most_connections = std::max(static_cast<size_t>(ports.config.SyncSettingsGet().max_connections),
                                             workers_.size() + 1);
    // Example: max_connections of 2 with four workers gives a most of 5, so the syncer still finds
    // a connection while every worker holds one.
    pool_ = std::make_unique<ConnectionPool>(transport.proxy, transport.tunnel, transport.use_tls, transport.trust,
                                             most_connections);
    if (major == 3) {
        LOG_INFO("TaskManager: protocol version: 3\n");
    } else {
        LOG_INFO("TaskManager: protocol version: 4.0\n");
    }
    // Any major other than 3, including one below 3, builds generation-4 tasks.
    const int generation = major == 3 ? 3 : 4;
    syncer_ = ports.factory.MakeSyncer(*this, generation);
    for (size_t i = 0; i < workers_.size(); ++i) {
        workers_[i] = ports.factory.MakeWorker(*this, *contexts_[i], generation);
    }
    status_ = STATUS_UPTODATE;
    last_error_ = 0;
}

TaskManager::~TaskManager() {
    // Threads are stopped and joined before any task object is destroyed; the contexts and the
    // pool go after the tasks.
    Stop();
    // The tasks use their mailboxes: they go first.
    workers_.clear();
    syncer_.reset();
    expander_.reset();
    contexts_.clear();
    pool_.reset();
}

void TaskManager::Start() {
    for (auto& worker : workers_) {
        if (!worker) continue;
        worker->Init();
        worker->Run();
    }
    if (syncer_) {
        syncer_->Init();
        syncer_->Run();
    }
    if (expander_) {
        expander_->Init();
        expander_->Run();
    }
    // The set-aside events first: a removal among them is then queued (or
    // held) before the rescan can ask to fetch its entry back, and the two
    // meet in the conflict check.
    LoadExcepList();
    IssueRescan(true);
    std::lock_guard<std::mutex> guard(mutex_);
    // Rounds start from the configured first wait, so the first round is due that long after
    // start.
    excep_round_wait_ms_ = config_.SyncSettingsGet().excep_retry_ms;
    PlanExcepRoundLocked(SteadyNowMs(), excep_round_wait_ms_);
}

void TaskManager::Pause() {
    for (auto& worker : workers_) {
        if (worker) worker->Pause();
    }
    if (syncer_) syncer_->Pause();
    if (expander_) expander_->Pause();
    std::lock_guard<std::mutex> guard(mutex_);
    // SetStatusLocked logs a pause but writes nothing to the UI.
    SetStatusLocked(STATUS_PAUSED);
}

void TaskManager::Resume() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        SetStatusLocked(IsRestingLocked() ? STATUS_UPTODATE : STATUS_SYNCING);
        // The user asks to go on: what waits for another try gets it now.
        deferred_.MakeAllDue();
        excep_round_wait_ms_ = config_.SyncSettingsGet().excep_retry_ms;
        // A delay of 0 makes the round due at once, so the next PullEvent retries the exception
        // list; the wait above restarts growth from the first value.
        PlanExcepRoundLocked(SteadyNowMs(), 0);
    }
    for (auto& worker : workers_) {
        if (worker) worker->Resume();
    }
    // Lets the same error code reach the UI again, since ReportError and SetLastError skip a code
    // equal to the last one.
    ResetLastError();
    if (syncer_) syncer_->Resume();
    if (expander_) expander_->Resume();
}

void TaskManager::Stop() {
    if (expander_) expander_->Stop();
    if (syncer_) syncer_->Stop();
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (!workers_[i]) continue;
        LOG_DEBUG("stopping task #%d\n", static_cast<int>(i));
        contexts_[i]->MarkDelivery();
        workers_[i]->Stop();
    }
    // The outcomes the workers posted are written before the stop returns.
    status_queue_.Flush();
    std::lock_guard<std::mutex> guard(mutex_);
    local_queue_.Clear();
    server_queue_.Clear();
    registry_.clear();
    folder_removals_.clear();
    // All false: no worker holds a counted server event any more.
    server_chain_.assign(server_chain_.size(), false);
    deferred_.Clear();
    // 0 means no round is planned, so none runs until Start plans one.
    excep_round_due_ms_ = 0;
    fetching_back_ = false;
    // Shutting down: the UI is not told.
    status_ = STATUS_UPTODATE;
}

// ---------------------------------------------------------------------------
// Routing

int TaskManager::PushLocalEvent(Event& event) {
    // The event is taken by reference because acceptance puts its paths into composed form in
    // place.
    if (!AcceptLocalEvent(event)) return -1;
    if (event.IsExpand()) {
        // Expand requests go to the expander's queue, not to the workers.
        PushExpandEvent(event);
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        QueueLocalEventLocked(event);
    }
    // The syncing row staged under the lock is written here, after mutex_ is released.
    status_queue_.Flush();
    // An idle worker would otherwise see it only at its next poll.
    WakeWorkers();
    return 0;
}

int TaskManager::PushServerEvent(const Event& event) {
    if (!AcceptServerEvent(event)) return -1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        QueueServerEventLocked(event);
    }
    status_queue_.Flush();
    WakeWorkers();
    return 0;
}

int TaskManager::PushLocalEvents(std::vector<Event>& events) {
    int result = 0;
    // Each chunk of kPushBatch events is checked without mutex_ and then queued in one hold of it;
    // with a batch of 100, 250 events take holds of 100, 100 and 50.
    for (size_t first = 0; first < events.size(); first += kPushBatch) {
        const size_t last = std::min(events.size(), first + kPushBatch);
        // Pointers into events stay valid because the vector is not resized while they are used.
        std::vector<Event*> accepted;
        for (size_t i = first; i < last; ++i) {
            Event& event = events[i];
            if (!AcceptLocalEvent(event)) {
                // A refused event marks the result but does not stop the others from being queued.
                result = -1;
            } else if (event.IsExpand()) {
                PushExpandEvent(event);
            } else {
                accepted.push_back(&event);
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Event* event : accepted) QueueLocalEventLocked(*event);
    }
    // One flush for all: the rows share their pages, and a transaction per
    // chunk would write each page again and again.
    status_queue_.Flush();
    WakeWorkers();
    return result;
}

int TaskManager::PushServerEvents(const std::vector<Event>& events) {
    int result = 0;
    for (size_t first = 0; first < events.size(); first += kPushBatch) {
        const size_t last = std::min(events.size(), first + kPushBatch);
        std::vector<const Event*> accepted;
        for (size_t i = first; i < last; ++i) {
            if (AcceptServerEvent(events[i])) {
                accepted.push_back(&events[i]);
            } else {
                result = -1;
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Event* event : accepted) QueueServerEventLocked(*event);
    }
    status_queue_.Flush();
    WakeWorkers();
    return result;
}

bool TaskManager::AcceptLocalEvent(Event& event) {
    // Both the path and a rename's target are checked; an empty new_path is skipped.
    for (const std::string* path : {&event.path, &event.new_path}) {
        if (!path->empty() && !IsSupportedLocalName(*path)) {
            ReportUnsupportedName(event, *path);
            return false;
        }
    }
    if (!NormalisePath(event.path) || !NormalisePath(event.new_path)) {
        LOG_ERROR("refusing local event for '%s': the path cannot be put in composed form\n",
                  event.path.c_str());
        return false;
    }
    // Expand requests pass whatever their type; other events must be work types.
    if (!event.IsExpand() && !IsWorkType(event.type)) {
        LOG_ERROR("refusing local event of unknown type %d for '%s'\n", event.type, event.path.c_str());
        return false;
    }
    return true;
}

bool TaskManager::IsSupportedLocalName(const std::string& path) {
    const LocalNameStatus status = CheckLocalName(path);
    // A name in another normal form goes on in composed form: the worker
    // finds which name the disk holds.
    return status == LOCAL_NAME_OK || status == LOCAL_NAME_NOT_COMPOSED;
}

void TaskManager::ReportUnsupportedName(const Event& event, const std::string& path) {
    const LocalNameStatus status = CheckLocalName(path);
    // Valid names that still cannot be a path of the share are too long.
    LOG_WARNING("'%s' is not supported: its name %s\n", PrintableName(config_.FolderLocGet() + path).c_str(),
                status == LOCAL_NAME_OK ? kTooLongText : LocalNameStatusText(status));
    // A name gone from the disk keeps no badge; one still there shows why
    // it never syncs.
    const bool gone = event.type == EV_REMOVE && path == event.path;
    // Only a removal of the event's own path drops the badge; an unsupported rename target or an
    // added entry gets FSTAT_NOT_SUPPORTED.
    UpdateFileStatusDatabase(path, event.IsDir(), gone ? FSTAT_NONE : FSTAT_NOT_SUPPORTED);
}

bool TaskManager::AcceptServerEvent(const Event& event) {
    std::string composed;
    // Server paths are refused rather than converted: one whose composed form differs, such as a
    // base letter followed by a combining accent, fails the comparison.
    if (SyncUTF8ToNFC(event.path, composed) != 0 || composed != event.path) {
        LOG_WARNING("refusing server event for '%s': the path is not in composed form\n",
                    event.path.c_str());
        return false;
    }
    if (!IsWorkType(event.type)) {
        LOG_ERROR("refusing server event of unknown type %d for '%s'\n", event.type, event.path.c_str());
        return false;
    }
    return true;
}

// A deferred event of the path is requeued first, so that when the path is not held the new event
// replaces it in its queue or pairs with it in PullEvent.
void TaskManager::QueueLocalEventLocked(const Event& event) {
    // News for a path waiting to be retried: it is tried with the news now.
    RequeueDeferredLocked(event.path);
    // A held path's event goes to the holder's mailbox and stages no syncing row.
    if (DeliverToHolderLocked(event)) return;
    if (DebugEnabled()) LOG_DEBUG("push local event: %s\n", event.toString().c_str());
    Event replaced;
    // The newer event does the set-aside one's work (and is set aside in
    // its turn if it fails): the listed copy is stale now.
    if (!local_queue_.Push(event, replaced) && replaced.IsException()) EraseEventFromExcepList(replaced);
    // Moves only from up to date to syncing; a paused status stays.
    RaiseStatusLocked();
    // Only stages the row; the pushing method flushes it once mutex_ is released.
    StageSyncing(event);
}

void TaskManager::QueueServerEventLocked(const Event& event) {
    // Noted before delivery, so a fetch-back handed to a holder still sets fetching_back_.
    NoteFetchBackLocked(event);
    RequeueDeferredLocked(event.path);
    if (DeliverToHolderLocked(event)) return;
    if (DebugEnabled()) LOG_DEBUG("push server event: %s\n", event.toString().c_str());
    Event replaced;
    // Appended events are counted once. Example: two server events for one path before any pull
    // leave the count at 1, the second replacing the first. The erase below runs for any replaced
    // event; WriteExcepList skips the rewrite when the path is not listed.
    if (server_queue_.Push(event, replaced)) {
        ++pending_server_events_;
    } else {
        // The newer event supersedes the queued one, counted already; a
        // set-aside copy of the path is stale now.
        EraseEventFromExcepList(replaced);
    }
    RaiseStatusLocked();
    StageSyncing(event);
}

namespace {

bool IsFolderRemoval(const Event& event) {
    // Only a server removal flagged as a directory counts.
    return event.IsServer() && event.type == EV_REMOVE && (event.flags & EV_FLAG_DIR) != 0;
}

}  // namespace

// Returns 0 with nothing, 1 with one event in local or server, and 2 with a local and a server
// event of the same path. The path is registered to the caller, and server_chain_ is set when a
// counted server event is taken.
int TaskManager::PullEvent(Event& local, Event& server, const Task* worker) {
    local.Clear();
    // Both are cleared, so whichever one the result leaves unfilled reads as empty.
    server.Clear();
    std::lock_guard<std::mutex> guard(mutex_);
    const int index = WorkerIndexOf(worker);
    if (index < 0) {
        LOG_ERROR("PullEvent: the caller is not one of the workers\n");
        return 0;
    }
    // Due deferred events and a due exception-list round are queued first, so they compete in this
    // pull.
    RequeueDueLocked();
    const bool have_server = PopWaitingLocked(server_queue_, server, index);
    if (!have_server) {
        if (!PopWaitingLocked(local_queue_, local, index)) return 0;
        RegisterLocked(local.path, index);
        return 1;
    }
    // No local work: the server event goes alone and the worker now holds its count.
    if (local_queue_.IsEmpty()) {
        server_chain_[static_cast<size_t>(index)] = true;
        RegisterServerLocked(server, index);
        return 1;
    }

    // Example: the server queue holds a set-aside /a and the local queue /b. /a goes back to the
    // end of the server queue, and /b is returned alone unless a server event for /b is queued.
    if (server.IsException()) {
        // A set-aside server event waits behind local work.
        server_queue_.Push(server);
        server.Clear();
        if (!PopWaitingLocked(local_queue_, local, index)) {
            // Every local event waits: the set-aside one goes after all.
            if (!PopWaitingLocked(server_queue_, server, index)) return 0;
            server_chain_[static_cast<size_t>(index)] = true;
            RegisterServerLocked(server, index);
            return 1;
        }
        const bool paired = server_queue_.Pop(local.path, server) == 0;
        // The chain is set only when a counted server event is taken together with the local one.
        server_chain_[static_cast<size_t>(index)] = paired;
        RegisterLocked(local.path, index);
        if (paired) RegisterServerLocked(server, index);
        return paired ? 2 : 1;
    }
    // A server event first, then the local event of its path if one is queued.
    const bool paired = local_queue_.Pop(server.path, local) == 0;
    server_chain_[static_cast<size_t>(index)] = true;
    RegisterServerLocked(server, index);
    return paired ? 2 : 1;
}

bool TaskManager::PopWaitingLocked(EventList& queue, Event& event, int worker) {
    // Each event that must wait leaves the queue for deferred_ for a moment, so the loop ends with
    // an event that may go or with an empty queue.
    while (queue.Pop(event) == 0) {
        if (!MustWaitLocked(event, worker)) return true;
        WaitAMomentLocked(event);
    }
    event.Clear();
    return false;
}

bool TaskManager::MustWaitLocked(const Event& event, int worker) const {
    // Any event below a folder that another worker is removing waits; a server folder removal also
    // waits while another worker holds a path above or below it.
    if (BelowFolderRemovalLocked(event.path, worker)) return true;
    return event.IsServer() && IsFolderRemoval(event) && NestedPathHeldLocked(event.path, worker);
}

bool TaskManager::ClaimFolderRemoval(const std::string& path, const Task* worker) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int index = WorkerIndexOf(worker);
    const auto holder = registry_.find(path);
    // Only the path's own holder may claim its removal.
    if (index < 0 || holder == registry_.end() || holder->second != index) return false;
    // From now on, events below the path wait in PopWaitingLocked.
    folder_removals_.insert(path);
    // Only below: a folder above waits for this one, never the other way.
    return HeldBelowLocked(path, index);
}

bool TaskManager::BelowFolderRemovalLocked(const std::string& path, int worker) const {
    // Each proper ancestor is checked, skipping the leading slash: for /a/b/c the prefixes /a and
    // /a/b.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string above = path.substr(0, slash);
        if (folder_removals_.count(above) == 0) continue;
        const auto holder = registry_.find(above);
        // A removal held by the asking worker does not block it.
        if (holder != registry_.end() && holder->second != worker) return true;
    }
    return false;
}

void TaskManager::WaitAMomentLocked(const Event& event) {
    if (DebugEnabled()) LOG_DEBUG("waits for a nested path: %s\n", event.toString().c_str());
    // The path's retry state is kept as it is, so a nested wait does not reset its attempts or
    // rounds.
    deferred_.Defer(event, SteadyNowMs() + kNestedRemovalWaitMs, deferred_.StateOf(event.path));
}

bool TaskManager::NestedPathHeldLocked(const std::string& path, int worker) const {
    const auto held_by_other = [&](const std::map<std::string, int>::const_iterator& it) {
        return it != registry_.end() && it->second != worker;
    };
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (held_by_other(registry_.find(path.substr(0, slash)))) return true;
    }
    return HeldBelowLocked(path, worker);
}

bool TaskManager::HeldBelowLocked(const std::string& path, int worker) const {
    // The trailing slash makes /a match /a/x but not /ab; the map's order keeps every key under
    // /a/ in one run starting at lower_bound.
    const std::string below = path + "/";
    for (auto it = registry_.lower_bound(below); it != registry_.end() && it->first.compare(0, below.size(), below) == 0;
         ++it) {
        if (it->second != worker) return true;
    }
    return false;
}

int TaskManager::Notify(const Task* task, const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int index = WorkerIndexOf(task);
    // Only a worker can post, and only into its own mailbox; a server event posted this way is
    // counted when the worker holds no counted one.
    if (index >= 0) DeliverLocked(index, event);
    return 0;
}

int TaskManager::DoneEvent(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    int result = 0;
    auto holder = registry_.find(event.path);
    if (holder == registry_.end()) {
        LOG_ERROR("DoneEvent: no worker holds '%s'\n", event.path.c_str());
    } else {
        const int index = holder->second;
        int server_count = 0, local_count = 0;
        // The mailbox decides whether the path can be let go. While a newer server event waits
        // there, the chain stays set and the newer event inherits the count.
        contexts_[static_cast<size_t>(index)]->Counts(server_count, local_count);
        // A newer server event in the mailbox supersedes this one and keeps
        // the count; otherwise this one is done.
        if (event.IsServer() && server_count == 0) EndServerChainLocked(index);
        if (server_count == 0 && local_count == 0) {
            // Done with nothing newer: the retry state is dropped and the path released.
            deferred_.Forget(event.path);
            ReleaseLocked(holder);
        } else {
            LOG_DEBUG("Get %d server event, %d local event for '%s', continue job\n", server_count,
                      local_count, event.path.c_str());
            // -1 tells the worker to keep the path and take its mailbox.
            result = -1;
        }
    }
    // Only a syncing status falls back to up to date; a paused one stays paused.
    if (status_ == STATUS_SYNCING && IsRestingLocked()) SetStatusLocked(STATUS_UPTODATE);
    return result;
}

int TaskManager::GetPendingServerEvent() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pending_server_events_;
}

void TaskManager::DecPendingServerEvent(const Task* worker) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int index = WorkerIndexOf(worker);
    if (index < 0) {
        LOG_ERROR("DecPendingServerEvent: the caller is not one of the workers\n");
        return;
    }
    // Does nothing when the caller's chain has already ended, so a second call never decrements
    // twice.
    EndServerChainLocked(index);
}

// ---------------------------------------------------------------------------
// Retries

int TaskManager::DeferEvent(const Event& event, const RetryState& state, int wait_ms, const Task* caller) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int index = WorkerIndexOf(caller);
    auto holder = registry_.find(event.path);
    // Only the holder of the path may hand it back.
    if (index < 0 || holder == registry_.end() || holder->second != index) {
        LOG_ERROR("DeferEvent: '%s' is not held by the caller\n", event.path.c_str());
        return -1;
    }
    int server_count = 0, local_count = 0;
    contexts_[static_cast<size_t>(index)]->Counts(server_count, local_count);
    // Nothing changes while newer events wait in the mailbox: the worker must take them first.
    if (server_count != 0 || local_count != 0) return -1;
    // A server event keeps its count while it waits: the syncer must not
    // move past a change that is not applied yet.
    server_chain_[static_cast<size_t>(index)] = false;
    // ReleaseLocked finds the chain already cleared, so it neither decrements nor logs; pending
    // stays above 0 and the syncer is not woken.
    ReleaseLocked(holder);
    // When it comes due, RequeueLocked puts it back without adding a count.
    deferred_.Defer(event, SteadyNowMs() + wait_ms, state);
    if (DebugEnabled()) LOG_DEBUG("DeferEvent: %s for %d ms\n", event.toString().c_str(), wait_ms);
    return 0;
}

RetryState TaskManager::RetryStateOf(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return deferred_.StateOf(path);
}

void TaskManager::NotifyPathProblem(const std::string& path, int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    // UI writes happen under mutex_, as in the manager's other reporting methods.
    ui_.WriteFileProblem(path, code);
}

void TaskManager::NotifyPathSetAside(const std::string& path, int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    ui_.WriteFileSetAside(path, code);
}

void TaskManager::NotifyConflictCopy(const std::string& original, const std::string& copy) {
    // A note, written at the warning threshold: with the default settings
    // the user finds it in the log.
    SYNC_LOG_AT(WARNING, "NOTE", "kept your version of %s as %s\n", original.c_str(), copy.c_str());
    // Taken only after logging; only the UI write needs it.
    std::lock_guard<std::mutex> guard(mutex_);
    ui_.WriteConflictCopy(original, copy);
}

void TaskManager::RequeueDueLocked() {
    const int64_t now = SteadyNowMs();
    for (const Event& event : deferred_.TakeDue(now)) RequeueLocked(event);
    // 0 means no round is planned; otherwise the round runs once its time has come.
    if (excep_round_due_ms_ != 0 && now >= excep_round_due_ms_) RetryExcepListLocked(now);
}

void TaskManager::RequeueLocked(const Event& event) {
    if (DebugEnabled()) LOG_DEBUG("requeue event: %s\n", event.toString().c_str());
    EventList& queue = event.IsServer() ? server_queue_ : local_queue_;
    // A requeued server event brings its count. If it replaces a queued server event, the two
    // counts now stand for one event, so one is dropped; an appended event adds none.
    Event replaced;
    // Its count came with it: two counted server events became one.
    if (!queue.Push(event, replaced) && event.IsServer()) DecPendingLocked();
    RaiseStatusLocked();
}

void TaskManager::RequeueDeferredLocked(const std::string& path) {
    Event waiting;
    // The waiting event leaves deferred_, but its retry state stays.
    if (deferred_.Take(path, waiting)) RequeueLocked(waiting);
}

// A delay of 0 makes the round due at the next RequeueDueLocked call.
void TaskManager::PlanExcepRoundLocked(int64_t now_ms, int64_t delay_ms) {
    // Never 0: that means no round planned.
    excep_round_due_ms_ = std::max<int64_t>(1, now_ms + delay_ms);
}

void TaskManager::RetryExcepListLocked(int64_t now_ms) {
    const int64_t first_wait = config_.SyncSettingsGet().excep_retry_ms;
    // Doubles the wait, capped at 64 times the first: with a first wait of 120000 ms, later rounds
    // come 240000, 480000 and so on ms apart, up to 7680000.
    excep_round_wait_ms_ =
        std::min(std::max(excep_round_wait_ms_, first_wait) * 2, first_wait * kExcepRoundGrowthLimit);
    // Planned before the list is read, so a next round exists even when nothing is listed.
    PlanExcepRoundLocked(now_ms, excep_round_wait_ms_);
    ExcepList list;
    {
        std::lock_guard<std::mutex> excep_guard(ExcepList::mutex);
        // With nothing listed, the file is not read at all.
        if (listed_paths_.empty()) return;
        list.read(config_.EXCEPLISTLocGet());
    }
    for (const auto& entry : list.Entries()) {
        const Event& event = entry.second;
        // Newer work for the path is under way: the entry is stale or
        // will be taken with it.
        if (registry_.count(event.path) != 0 || local_queue_.Contains(event.path) ||
            server_queue_.Contains(event.path) || deferred_.IsWaiting(event.path)) {
            continue;
        }
        LOG_INFO("retrying the set-aside event %s\n", event.toString().c_str());
        NoteFetchBackLocked(event);
        EventList& queue = event.IsServer() ? server_queue_ : local_queue_;
        // The path is in neither queue here, so Push appends and a server event adds one count.
        if (queue.Push(event) && event.IsServer()) ++pending_server_events_;
        RaiseStatusLocked();
    }
}

// ---------------------------------------------------------------------------
// Own renames

void TaskManager::ExpectOwnRename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Bounded: the oldest expectation drops out once kMaxOwnRenames are held.
    if (own_renames_.size() >= kMaxOwnRenames) own_renames_.pop_front();
    own_renames_.emplace_back(from, to);
}

bool TaskManager::TakeOwnRename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(mutex_);
    // An exact from/to match is consumed, so two identical expectations match two renames.
    const auto found = std::find(own_renames_.begin(), own_renames_.end(), std::make_pair(from, to));
    if (found == own_renames_.end()) return false;
    own_renames_.erase(found);
    return true;
}

// ---------------------------------------------------------------------------
// Expand requests

int TaskManager::PushExpandEvent(const Event& event) {
    // Empty and non-directory requests are dropped; 0 is returned either way.
    if (event.IsEmpty() || !event.IsDir()) return 0;
    if (DebugEnabled()) LOG_DEBUG("PushExpandEvent: %s\n", event.toString().c_str());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        expand_queue_.push_back(event);
    }
    // Woken outside mutex_, so its idle wait ends and it pulls the request.
    if (expander_) expander_->Wake();
    return 0;
}

bool TaskManager::GetExpandEvent(Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (expand_queue_.empty()) {
        // Only the type is set to EV_EMPTY; the event's other fields stay as they were.
        event.type = EV_EMPTY;
        LOG_DEBUG("GetExpandEvent: none\n");
        return false;
    }
    event = std::move(expand_queue_.front());
    expand_queue_.pop_front();
    // While fetch-backs are outstanding, a rescan also fetches back; fetching_back_ clears when
    // the pending server count reaches 0.
    if ((event.flags & EV_FLAG_RESCAN) != 0 && fetching_back_ && (event.flags & EV_FLAG_PREFER_DOWNLOAD) == 0) {
        LOG_INFO("GetExpandEvent: fetch-backs are outstanding; the rescan of '%s' fetches back too\n",
                 event.path.c_str());
        event.flags |= EV_FLAG_PREFER_DOWNLOAD;
    }
    // Paused stays paused; any other status becomes syncing.
    if (status_ != STATUS_PAUSED) SetStatusLocked(STATUS_SYNCING);
    if (DebugEnabled()) LOG_DEBUG("GetExpandEvent: %s\n", event.toString().c_str());
    return true;
}

void TaskManager::DoneExpandEvent(const Event& event) {
    if (DebugEnabled()) LOG_DEBUG("DoneExpandEvent: %s\n", event.toString().c_str());
    std::lock_guard<std::mutex> guard(mutex_);
    if (IsRestingLocked() && status_ != STATUS_PAUSED) SetStatusLocked(STATUS_UPTODATE);
}

void TaskManager::SetServerRoundOpen(bool open) {
    std::lock_guard<std::mutex> guard(mutex_);
    server_round_open_ = open;
    // An open round counts as syncing; on close, up to date returns only when the manager is
    // resting.
    if (open && status_ == STATUS_UPTODATE) SetStatusLocked(STATUS_SYNCING);
    if (!open && status_ == STATUS_SYNCING && IsRestingLocked()) SetStatusLocked(STATUS_UPTODATE);
}

void TaskManager::IssueRescan(bool full) {
    Event rescan = Event::RescanRequest(kRescanPath);
    if (full) rescan.flags |= EV_FLAG_PREFER_DOWNLOAD;
    std::lock_guard<std::mutex> guard(mutex_);
    // A waiting start-up rescan must keep fetching back what was removed
    // while no daemon ran; replaced by a plain one it would remove those
    // entries from the server instead.
    for (const Event& waiting : expand_queue_) {
        // Any waiting root rescan that prefers download passes the flag on, even when full is
        // false.
        if (waiting.path == kRescanPath && (waiting.flags & EV_FLAG_PREFER_DOWNLOAD)) {
            rescan.flags |= EV_FLAG_PREFER_DOWNLOAD;
        }
    }
    // Every waiting expand request is dropped; only this root rescan stays queued.
    expand_queue_.clear();
    expand_queue_.push_back(std::move(rescan));
}

// ---------------------------------------------------------------------------
// Status and errors

void TaskManager::SetStatus(int status) {
    std::lock_guard<std::mutex> guard(mutex_);
    SetStatusLocked(status);
}

TaskManager::Status TaskManager::GetStatus() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<Status>(status_);
}

void TaskManager::SetStatusLocked(int status) {
    // An unchanged status writes nothing, and a pause is logged but never sent to the UI.
    if (status == status_) return;
    status_ = status;
    LOG_INFO("TaskManager: now %d\n", status);
    if (status != STATUS_PAUSED) ui_.WriteEvent(status);
}

void TaskManager::RaiseStatusLocked() {
    if (status_ == STATUS_UPTODATE) SetStatusLocked(STATUS_SYNCING);
}

void TaskManager::SetLastError(int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Repeated codes are ignored; only negative codes reach the UI, and others are stored
    // silently.
    if (code == last_error_) return;
    last_error_ = code;
    LOG_INFO("TaskManager: reporting error %d\n", code);
    if (code < 0) ui_.WriteEvent(code);
}

void TaskManager::ReportError(int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (code == last_error_) return;
    if (code > 0) {
        // The UI would take it for a status.
        LOG_ERROR("ReportError: %d is not an error code\n", code);
        return;
    }
    // An I/O error is held back while the syncer or any worker still reports a connection;
    // last_error_ is left as it was, so a later report can go through.
    if (code == -SYNC_ERR_IO) {
        if (syncer_ && syncer_->IsConnected()) {
            LOG_DEBUG("ReportError: syncer is still connected\n");
            return;
        }
        for (size_t i = 0; i < workers_.size(); ++i) {
            if (workers_[i] && workers_[i]->IsConnected()) {
                LOG_DEBUG("ReportError: worker (%d) is still connected\n", static_cast<int>(i));
                return;
            }
        }
    }
    // Stored so the same code is not written again until it changes or is reset.
    last_error_ = code;
    ui_.WriteEvent(code);
}

void TaskManager::ResetLastError() {
    std::lock_guard<std::mutex> guard(mutex_);
    last_error_ = 0;
}

int TaskManager::GetLastError() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_error_;
}

void TaskManager::NotifyEvent(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    ui_.WriteFileEvent(event);
}

// ---------------------------------------------------------------------------
// File status propagation

namespace {

// What a staged change stands for, for the message when it fails.
enum FileStatusTag {
    // Passed with each staged row and given back to ReportFileStatusFailure to choose its message.
    TAG_SYNCING = 1,  // the mark of a queued event
    TAG_OUTCOME = 2,  // a worker's outcome
};

// fileType 1 is a directory and 0 a file; sizes beyond INT64_MAX are clamped to it.
FileStatusInfo StatusRow(std::string full_path, bool directory, int status, uint64_t size = 0) {
    FileStatusInfo row;
    row.fileType = directory ? 1 : 0;
    row.syncStatus = status;
    row.path = std::move(full_path);
    row.size = static_cast<int64_t>(std::min<uint64_t>(size, std::numeric_limits<int64_t>::max()));
    return row;
}

// The entry's size where the event knows it (a server event's announced
// size, a rescan's listing); the UI's byte figures count those.
uint64_t KnownSize(const Event& event) { return event.IsDir() ? 0 : event.size; }

}  // namespace

bool TaskManager::StageSyncing(const Event& event, FileStatusQueue::Ticket* ticket) {
    const std::string full_path = GenFStatFullPath(config_.FolderLocGet(), event.path);
    LOG_DEBUG("syncing event to fstatdb. path:[%s]\n", full_path.c_str());
    // The limit is on the full path's bytes; a longer path is not staged, and false is returned.
    if (full_path.size() > kMaxFStatPathBytes) {
        LOG_ERROR("path too long for the file status database: '%s'\n", full_path.c_str());
        return false;
    }
    const FileStatusQueue::Ticket staged =
        status_queue_.Stage(StatusRow(full_path, event.IsDir(), FSTAT_SYNCING, KnownSize(event)), TAG_SYNCING,
                            ticket != nullptr);
    // Filled only when the caller passed a ticket; the third argument to Stage is true just then.
    if (ticket != nullptr) *ticket = staged;
    return true;
}

int TaskManager::SyncingEvent2FStatDB(const Event& event) {
    FileStatusQueue::Ticket ticket = FileStatusQueue::kNoTicket;
    // -1 for a path too long; otherwise the queue is flushed with this row's ticket and that
    // result is returned.
    if (!StageSyncing(event, &ticket)) return -1;
    return status_queue_.Flush(ticket);
}

int TaskManager::UpdateFileStatusDatabase(const std::string& path, bool directory, int status) {
    std::string full_path;
    // Unlike PostFileStatus, the row is flushed before returning.
    if (!OutcomePath(path, status, full_path)) return -1;
    // Through the queue, behind any "syncing" row of the path still waiting there.
    return status_queue_.Flush(status_queue_.Stage(StatusRow(full_path, directory, status), TAG_OUTCOME, true));
}

int TaskManager::PostFileStatus(const std::string& path, bool directory, int status, uint64_t size) {
    std::string full_path;
    if (!OutcomePath(path, status, full_path)) return -1;
    // Only queued: a later Flush, such as the one in Stop, writes it.
    status_queue_.Post(StatusRow(full_path, directory, status, size), TAG_OUTCOME);
    return 0;
}

bool TaskManager::OutcomePath(const std::string& path, int status, std::string& full_path) const {
    full_path = GenFStatFullPath(config_.FolderLocGet(), path);
    LOG_DEBUG("updating status (%d) of '%s'\n", status, full_path.c_str());
    if (full_path.size() <= kMaxFStatPathBytes) return true;
    LOG_ERROR("path too long for the file status database: '%s'\n", full_path.c_str());
    return false;
}

void TaskManager::ReportFileStatusFailure(const FileStatusInfo& change, int tag) const {
    // A syncing row's failure names the full path; an outcome's failure names the relative path.
    if (tag == TAG_SYNCING) {
        LOG_ERROR("failed to set syncing event into FStatDB.\n  path:[%s]\n", change.path.c_str());
        return;
    }
    // The messages of an outcome name the path as the worker gave it.
    const std::string& watch = config_.FolderLocGet();
    // Example: watch folder /sync and row path /sync/a.txt give /a.txt; a path outside the watch
    // folder is kept whole.
    const std::string path =
        change.path.compare(0, watch.size(), watch) == 0 ? change.path.substr(watch.size()) : change.path;
    // FSTAT_NONE rows remove a path's status.
    if (change.syncStatus == FSTAT_NONE) {
        LOG_ERROR("failed to remove event (%s) from FStatDB.\n", path.c_str());
    } else {
        LOG_ERROR("failed to set synced event (%s) to FStatDB.\n", path.c_str());
    }
}

// ---------------------------------------------------------------------------
// Exception list

int TaskManager::AddEventToExcepList(const Event& event) {
    if (InfoEnabled()) LOG_INFO("AddEventToExcepList load event %s\n", event.toString().c_str());
    return WriteExcepList(event, false);
}

int TaskManager::EraseEventFromExcepList(const Event& event) {
    if (InfoEnabled()) LOG_INFO("EraseEventFromExcepList load event %s\n", event.toString().c_str());
    return WriteExcepList(event, true);
}

int TaskManager::WriteExcepList(const Event& event, bool erase) {
    const std::string& file_path = config_.EXCEPLISTLocGet();
    // The whole file is read, changed and written back under ExcepList::mutex, which also guards
    // listed_paths_.
    std::lock_guard<std::mutex> guard(ExcepList::mutex);
    ExcepList list;
    const int read_result = list.read(file_path);
    if (erase) {
        // Nothing to change: spare the rewrite (this runs for every
        // superseded server event).
        listed_paths_.erase(event.path);
        // When nothing was erased and the read succeeded, the file stays untouched; after a failed
        // read the list is written anyway.
        if (!list.Erase(event.path) && read_result == 0) return 0;
    } else {
        list.Set(event);
        listed_paths_.insert(event.path);
    }
    return list.write(file_path);
}

void TaskManager::DropFromExcepList(const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(ExcepList::mutex);
        // The in-memory set spares reading the file for unlisted paths. The lock is released
        // before EraseEventFromExcepList takes it again, since std::mutex is not recursive.
        if (listed_paths_.count(path) == 0) return;
    }
    Event done;
    done.path = path;
    EraseEventFromExcepList(done);
}

void TaskManager::LoadExcepList() {
    ExcepList list;
    {
        std::lock_guard<std::mutex> guard(ExcepList::mutex);
        list.read(config_.EXCEPLISTLocGet());
        // listed_paths_ is filled under the list's lock; the events are pushed after it is
        // released, as PushExcepEvent takes mutex_.
        for (const auto& entry : list.Entries()) listed_paths_.insert(entry.first);
    }
    for (const auto& entry : list.Entries()) {
        LOG_INFO("LoadExcepList load event %s\n", entry.second.toString().c_str());
        // With no caller, each event goes to a holder's mailbox or to its queue.
        PushExcepEvent(entry.second);
    }
}

int TaskManager::PushExcepEvent(const Event& event, const Task* caller) {
    std::lock_guard<std::mutex> guard(mutex_);
    NoteFetchBackLocked(event);
    auto holder = registry_.find(event.path);
    const int caller_index = WorkerIndexOf(caller);
    // Held by another worker, or by any worker when the caller is not one (index -1): the event
    // joins the holder's mailbox.
    if (holder != registry_.end() && holder->second != caller_index) {
        // Another worker holds the path: it must keep it.
        LOG_DEBUG("registry found for '%s'\n", event.path.c_str());
        DeliverLocked(holder->second, event);
        return 0;
    }
    bool counted = false;
    if (holder != registry_.end()) {
        const size_t index = static_cast<size_t>(holder->second);
        int server_count = 0, local_count = 0;
        contexts_[index]->Counts(server_count, local_count);
        if (server_count != 0 || local_count != 0) {
            LOG_DEBUG("Get %d server event, %d local event for '%s', continue job, drop EXCEP\n",
                      server_count, local_count, event.path.c_str());
            // The caller's newer mailbox events take over, and this one is dropped.
            return -1;
        }
        // The caller's own server event goes back to the queue with its count.
        if (event.IsServer() && server_chain_[index]) {
            server_chain_[index] = false;
            counted = true;
        }
        ReleaseLocked(holder);
    }
    EventList& queue = event.IsServer() ? server_queue_ : local_queue_;
    Event replaced;
    const bool appended = queue.Push(event, replaced);
    if (event.IsServer()) {
        // Example: a counted server event that replaces a queued one, itself counted, drops one
        // count; an uncounted one that is appended adds one.
        if (appended && !counted) ++pending_server_events_;
        if (!appended && counted) DecPendingLocked();
    }
    RaiseStatusLocked();
    return 0;
}

// ---------------------------------------------------------------------------
// Tasks and registry

ServerTask* TaskManager::GetWorker(int index) const { return workers_.at(static_cast<size_t>(index)).get(); }

// at() throws std::out_of_range for an index outside the workers.
TaskContext& TaskManager::GetContext(int index) const { return *contexts_.at(static_cast<size_t>(index)); }

// -1 when no worker holds the path.
int TaskManager::HolderOf(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto holder = registry_.find(path);
    return holder == registry_.end() ? -1 : holder->second;
}

int TaskManager::WorkerIndexOf(const Task* task) const {
    // Null, the syncer and the expander all give -1.
    if (!task) return -1;
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i].get() == task) return static_cast<int>(i);
    }
    return -1;
}

bool TaskManager::IsIdleLocked() const {
    // Nothing is held, queued or waiting for a retry.
    return registry_.empty() && local_queue_.IsEmpty() && server_queue_.IsEmpty() && deferred_.IsEmpty();
}

bool TaskManager::DeliverToHolderLocked(const Event& event) {
    auto holder = registry_.find(event.path);
    if (holder == registry_.end()) return false;
    LOG_DEBUG("registry found for '%s'\n", event.path.c_str());
    DeliverLocked(holder->second, event);
    return true;
}

void TaskManager::DeliverLocked(int worker, const Event& event) {
    const size_t index = static_cast<size_t>(worker);
    // A server event for a worker without a counted chain is counted once; while the chain is set,
    // newer server events share that count. Example: a worker holding server /a gets two more for
    // /a, and the count stays at 1.
    if (event.IsServer() && !server_chain_[index]) {
        ++pending_server_events_;
        server_chain_[index] = true;
    }
    if (DebugEnabled()) LOG_DEBUG("handed to worker %d: %s\n", worker, event.toString().c_str());
    contexts_[index]->Deliver(event);
}

void TaskManager::RegisterLocked(const std::string& path, int worker) { registry_[path] = worker; }

void TaskManager::RegisterServerLocked(const Event& server, int worker) {
    RegisterLocked(server.path, worker);
    // A held folder removal makes events below it wait.
    if (IsFolderRemoval(server)) folder_removals_.insert(server.path);
}

void TaskManager::ReleaseLocked(std::map<std::string, int>::iterator holder) {
    const int index = holder->second;
    // A chain still set at release ends here, so the count cannot stay raised for a path no worker
    // holds.
    if (server_chain_[static_cast<size_t>(index)]) {
        LOG_ERROR("a server event for '%s' was left without being done; it is no longer pending\n",
                  holder->first.c_str());
        EndServerChainLocked(index);
    }
    // The mailbox is emptied and its mark cleared for the worker's next path.
    contexts_[static_cast<size_t>(index)]->Reset();
    LOG_DEBUG("unregistry for '%s'\n", holder->first.c_str());
    folder_removals_.erase(holder->first);
    registry_.erase(holder);
}

void TaskManager::EndServerChainLocked(int worker) {
    const size_t index = static_cast<size_t>(worker);
    // Ends a chain at most once.
    if (!server_chain_[index]) return;
    server_chain_[index] = false;
    DecPendingLocked();
}

void TaskManager::DecPendingLocked() {
    // The count never goes below 0.
    if (pending_server_events_ <= 0) {
        LOG_ERROR("pending server event count would drop below 0\n");
        return;
    }
    --pending_server_events_;
    // Only the step to 0 clears fetching_back_ and wakes the syncer; other decrements stop here.
    if (pending_server_events_ != 0) return;
    fetching_back_ = false;
    if (syncer_) syncer_->Wake();
}

void TaskManager::NoteFetchBackLocked(const Event& event) {
    // Cleared only when the pending count reaches 0, or by Stop.
    if (event.IsServer() && event.sync_id == kFetchBackSyncId) fetching_back_ = true;
}

void TaskManager::WakeWorkers() {
    for (auto& worker : workers_) {
        // A worker that is busy now keeps the wake and returns from its next Idle at once.
        if (worker) worker->Wake();
    }
}
