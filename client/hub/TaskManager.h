// The hub of the daemon. It owns the tasks (workers, syncer, expander), the
// queues of local and server events, the queue of expand requests, and the
// registry of paths that workers hold; events for a held path go to the
// holder's mailbox instead of a queue, so no two workers ever work on one
// path. It keeps the daemon's status and last error and tells the UI.
//
// A worker's round: PullEvent (fresh) or TaskContext::Take (keeping its
// path: a delivered event of the held event's origin replaces it, one of
// the other origin becomes its partner); when it drops a server event for a
// local one, DecPendingServerEvent(itself); when done, DoneEvent unless its
// mailbox already holds events, and on -1 it goes on with the mailbox. A
// path failing on its own is handed back instead (DeferEvent): it waits out
// its wait outside the queues and comes back behind the work queued
// meanwhile, or at once when an event for it arrives.
//
// Lock order: the manager mutex, then an event list's or a mailbox's mutex,
// then ExcepList::mutex, then the status queue's staging lock, the stores and
// the UI channel; the logger's lock is innermost. File-status rows are only
// staged under the manager mutex and written after it is released.
#pragma once

#include "DeferredEvents.h"
#include "Event.h"
#include "EventList.h"
#include "FileStatusQueue.h"
#include "ServerTask.h"
#include "TaskContext.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ConnectionPool;
class FileStatusStore;
class SFSysInfo;
class TaskFactory;
class UiReporter;

// Full paths in the file status database are limited to this many bytes.
constexpr size_t kMaxFStatPathBytes = 1023;

// The file status database's key for an event path: the watch folder
// followed directly by the path (which begins with "/").
std::string GenFStatFullPath(const std::string& watch_folder, const std::string& relative_path);

class TaskManager {
public:
    enum Status : int32_t {
        STATUS_SYNCING = 10,
        STATUS_UPTODATE = 11,
        STATUS_PAUSED = 12,
    };

    static constexpr int kQueueCapacity = 4096;
    // Events a bulk push queues per hold of the manager's mutex, so that the
    // workers are not kept out while a large pull is queued.
    static constexpr size_t kPushBatch = 1024;

    // What the manager works with besides its own state.
    struct Ports {
        SFSysInfo& config;
        UiReporter& ui;
        FileStatusStore& file_status;
        TaskFactory& factory;
    };

    // Whatever owns the ports, kept until the manager is gone.
    struct PortsOwner {
        virtual ~PortsOwner() = default;
    };

    TaskManager(int worker_count, int proto_version, const Ports& ports);
    // The same, keeping |owner| alive as long as the manager.
    TaskManager(int worker_count, int proto_version, const Ports& ports, std::unique_ptr<PortsOwner> owner);
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // --- Lifecycle, from the main thread ---
    // Starts the workers, the syncer and the expander, queues the start-up
    // rescan and re-queues the exception list.
    void Start();
    void Pause();
    void Resume();
    // Stops every task and empties the queues and the registry.
    void Stop();

    // --- Routing, from any thread ---
    // Converts the paths to composed form in place. -1 when the event is
    // refused (unknown type, a path that cannot be converted).
    int PushLocalEvent(Event& event);
    // -1 when the path is not in composed form (the event is dropped).
    int PushServerEvent(const Event& event);
    // The same for many events in their order (a whole pull, a rescan), with
    // their "syncing" rows written in a few transactions instead of one per
    // event. -1 when any event was refused; the others are queued.
    int PushLocalEvents(std::vector<Event>& events);
    int PushServerEvents(const std::vector<Event>& events);
    // `path`, one of the event's paths, names an entry that cannot be
    // synced: a warning, and the entry's file status says so (a removed
    // one loses its row).
    void ReportUnsupportedName(const Event& event, const std::string& path);
    // The next path for `worker`: 0 nothing, 1 one event (the other output
    // is EV_EMPTY), 2 the local and the server event of one path. The path
    // is then held by `worker` until DoneEvent releases it.
    int PullEvent(Event& local, Event& server, const Task* worker);
    // Puts the event into the mailbox of `task` if it is one of the workers.
    int Notify(const Task* task, const Event& event);
    // Reports the worker's event done. 0: the path is released; -1: events
    // arrived for the path meanwhile, the worker goes on with its mailbox.
    int DoneEvent(const Event& event);
    // Server events accepted and not yet done, dropped or superseded; the
    // syncer stores the new sync id when it reaches 0.
    int GetPendingServerEvent();
    // The worker drops the server event it holds (the conflict check chose
    // the local event). Counts once however often it is called.
    void DecPendingServerEvent(const Task* worker);
    // |worker|, holding the folder |path|, is about to move its tree aside:
    // from now until it lets the path go, work below the folder waits.
    // True while another worker still holds a path below it; the caller
    // waits until this turns false.
    bool ClaimFolderRemoval(const std::string& path, const Task* worker);

    // --- Retries ---
    // A worker hands back the event of the path it holds after a failure
    // worth retrying, so that one stuck path never keeps it from other
    // work: the path is released and the event is queued again once
    // |wait_ms| has passed, behind what was queued meanwhile (a server event
    // stays pending). An event arriving for the path queues it at once.
    // -1 when newer events for the path wait in the caller's mailbox: it
    // goes on with them.
    int DeferEvent(const Event& event, const RetryState& state, int wait_ms, const Task* caller);
    // What the path's earlier hand-backs left; nothing once an event of the
    // path was done or set aside.
    RetryState RetryStateOf(const std::string& path) const;
    // Tells the UI that |path| does not sync and why (|code|, negative).
    void NotifyPathProblem(const std::string& path, int code);
    // The syncer carries out what its pulls bring, or has not heard from
    // the server yet since its start (open: syncing), or a pull brought
    // nothing new (closed): between the pieces and pages of one round the
    // UI is not told "up to date".
    void SetServerRoundOpen(bool open);
    // Tells the UI that |path| was set aside for |code| (negative).
    void NotifyPathSetAside(const std::string& path, int code);
    // The local version of |original| was kept as |copy|: told to the log
    // and the UI once.
    void NotifyConflictCopy(const std::string& original, const std::string& copy);

    // --- The daemon's own renames inside the watch folder ---
    // A worker is about to rename `from` to `to`.
    void ExpectOwnRename(const std::string& from, const std::string& to);
    // Whether a reported rename is one the daemon announced; each
    // announcement answers once.
    bool TakeOwnRename(const std::string& from, const std::string& to);

    // --- Expand requests, for the expander ---
    int PushExpandEvent(const Event& event);
    bool GetExpandEvent(Event& event);
    void DoneExpandEvent(const Event& event);
    // Replaces every waiting expand request by one rescan of the whole
    // folder; `full` fetches back what only the event database knows, and a
    // waiting full rescan stays full.
    void IssueRescan(bool full);

    // --- Status and errors ---
    void SetStatus(int status);
    Status GetStatus() const;
    // An error found outside the server conversation (the watch folder is
    // gone); reported whenever it changes.
    void SetLastError(int code);
    // An error of the server conversation; -2 only when no task still holds
    // a working connection.
    void ReportError(int code);
    void ResetLastError();
    int GetLastError() const;
    // Tells the UI about one synced file.
    void NotifyEvent(const Event& event);

    // --- File status propagation ---
    // Both write before they return. Inside the pushes the "syncing" row is
    // staged under the mutex and written after it is released (see
    // FileStatusQueue for the order this keeps).
    int SyncingEvent2FStatDB(const Event& event);
    // The worker's outcome for a released path: 0 removes the row (and the
    // rows below it), any other status is stored.
    int UpdateFileStatusDatabase(const std::string& path, bool directory, int status);
    // The same without waiting for the write: it lands within a moment, in
    // its order behind the path's "syncing" row, and by the end of Stop. A
    // row that cannot be written is logged. -1 when the path cannot have one.
    // |size|: the entry's bytes where known, kept beside the row.
    int PostFileStatus(const std::string& path, bool directory, int status, uint64_t size = 0);

    // --- Exception list ---
    int AddEventToExcepList(const Event& event);
    int EraseEventFromExcepList(const Event& event);
    void LoadExcepList();
    // An event of |path| was done: a set-aside event of it is stale.
    void DropFromExcepList(const std::string& path);
    // Queues the event again. A worker handing back the event of the path
    // it holds passes itself as `caller`: the path is then released (-1
    // when newer events for it wait in its mailbox). A path that another
    // worker holds gets the event into that worker's mailbox.
    int PushExcepEvent(const Event& event, const Task* caller = nullptr);

    // The connections the syncer and the workers share; every one of them
    // fetches it once, at its construction.
    ConnectionPool& GetConnectionPool() { return *pool_; }
    // The configuration the manager was built with; the tasks read theirs
    // from it.
    SFSysInfo& GetConfig() const { return config_; }

    // --- The tasks ---
    int WorkerCount() const { return static_cast<int>(contexts_.size()); }
    // None where this build has no such task.
    ServerTask* GetWorker(int index) const;
    TaskContext& GetContext(int index) const;
    ServerTask* GetSyncer() const { return syncer_.get(); }
    Task* GetExpander() const { return expander_.get(); }
    // The worker holding `path`, or -1.
    int HolderOf(const std::string& path) const;

private:
    // Puts the paths in composed form; false when the event is refused.
    bool AcceptLocalEvent(Event& event);
    // Whether a local name can be synced (see LocalName.h).
    static bool IsSupportedLocalName(const std::string& path);
    bool AcceptServerEvent(const Event& event);
    void QueueLocalEventLocked(const Event& event);
    void QueueServerEventLocked(const Event& event);
    // Stages the event's "syncing" row; false when its path cannot have one.
    bool StageSyncing(const Event& event, FileStatusQueue::Ticket* ticket = nullptr);
    void ReportFileStatusFailure(const FileStatusInfo& change, int tag) const;
    // The row key of a worker's outcome; false (logged) when too long.
    bool OutcomePath(const std::string& path, int status, std::string& full_path) const;

    int WorkerIndexOf(const Task* task) const;
    bool IsIdleLocked() const;
    // Idle, and no pull of the syncer's is being carried out: up to date.
    bool IsRestingLocked() const { return IsIdleLocked() && !server_round_open_; }
    void SetStatusLocked(int status);
    // Queued work turns "up to date" into "syncing"; a pause stays.
    void RaiseStatusLocked();
    void DeliverLocked(int worker, const Event& event);
    // An event for a held path goes to the holder's mailbox, never a queue.
    bool DeliverToHolderLocked(const Event& event);
    void RegisterLocked(const std::string& path, int worker);
    // Registers a server event's path, noting a folder's removal.
    void RegisterServerLocked(const Event& server, int worker);
    // A worker other than |worker| holds a path above or below |path|.
    bool NestedPathHeldLocked(const std::string& path, int worker) const;
    // A worker other than |worker| holds a path below |path|.
    bool HeldBelowLocked(const std::string& path, int worker) const;
    // The next event of |queue| that |worker| may take, or false when none
    // may be taken now. A folder's removal waits (deferred a moment, its
    // count kept) while another worker holds a path above or below it: the
    // two would each move the folder's tree aside, and one would make the
    // other's folder again. Any event below a folder whose removal another
    // worker carries out waits too: it would work inside a tree being moved
    // aside, and an upload or download there would make the folder again.
    bool PopWaitingLocked(EventList& queue, Event& event, int worker);
    // Whether |event| must wait now rather than go to |worker|.
    bool MustWaitLocked(const Event& event, int worker) const;
    // A worker other than |worker| removes a folder above |path|.
    bool BelowFolderRemovalLocked(const std::string& path, int worker) const;
    // The event goes aside for a moment, its retry state kept.
    void WaitAMomentLocked(const Event& event);
    void ReleaseLocked(std::map<std::string, int>::iterator holder);
    void EndServerChainLocked(int worker);
    // The syncer is woken when the last pending server event is done.
    void DecPendingLocked();
    void NoteFetchBackLocked(const Event& event);
    // Idle workers take a pull's server events at once instead of at their
    // next poll, and local events likewise.
    void WakeWorkers();
    int WriteExcepList(const Event& event, bool erase);
    // Queues the deferred events that are due and, when its round is due,
    // the exception list's events.
    void RequeueDueLocked();
    // A deferred event goes back to its queue.
    void RequeueLocked(const Event& event);
    // The deferred event of |path|, if any, is queued at once.
    void RequeueDeferredLocked(const std::string& path);
    // One round of the set-aside events, each queued unless its path is
    // queued, held or waiting already; the next round comes later.
    void RetryExcepListLocked(int64_t now_ms);
    // The next round of the exception list after |delay_ms|.
    void PlanExcepRoundLocked(int64_t now_ms, int64_t delay_ms);

    // First, so that it goes last.
    std::unique_ptr<PortsOwner> owned_ports_;
    SFSysInfo& config_;
    bool server_round_open_ = false;
    UiReporter& ui_;
    FileStatusStore& file_status_;

    mutable std::mutex mutex_;
    int status_ = STATUS_UPTODATE;
    int last_error_ = 0;
    // Path -> index of the worker holding it.
    std::map<std::string, int> registry_;
    // The held paths whose server event is a folder's removal.
    std::set<std::string> folder_removals_;
    int pending_server_events_ = 0;
    // Per worker: whether a counted server event is in its hands or its
    // mailbox. Newer server events for the path supersede it instead of
    // adding to the count, and it is uncounted exactly once.
    std::vector<bool> server_chain_;
    EventList server_queue_{kQueueCapacity};
    EventList local_queue_{kQueueCapacity};
    std::deque<Event> expand_queue_;
    // Fetch-backs were queued and server events are still pending: a rescan
    // now would see their entries missing and infer removals, so each one
    // fetches back too until the pending count reaches 0.
    bool fetching_back_ = false;
    // Announced own renames, oldest first; an echo that never comes (no
    // event daemon) must not make the list grow for ever.
    std::deque<std::pair<std::string, std::string>> own_renames_;
    static constexpr size_t kMaxOwnRenames = 256;
    // Has its own locks; written outside the manager's mutex.
    FileStatusQueue status_queue_;
    DeferredEvents deferred_;
    // When the exception list is next queued again (steady milliseconds;
    // 0: no round planned), and the wait after that round.
    int64_t excep_round_due_ms_ = 0;
    int64_t excep_round_wait_ms_ = 0;
    // The paths excep.list holds, under ExcepList::mutex.
    std::set<std::string> listed_paths_;

    std::vector<std::unique_ptr<TaskContext>> contexts_;
    std::unique_ptr<Task> expander_;
    std::unique_ptr<ConnectionPool> pool_;
    std::unique_ptr<ServerTask> syncer_;
    std::vector<std::unique_ptr<ServerTask>> workers_;
};
