// A worker: one task that carries out sync events one path at a time. It
// takes the next local and/or server event for a path from the task
// manager, lets the conflict checker choose between them, carries the
// chosen one out (download, upload, removal on either side), classifies
// the outcome by its error table (done, retry soon, retry late, take the
// path again, set aside), and reports the path done. While it holds a
// path, newer events for it arrive in its mailbox; a retry never starts
// before the mailbox has been looked at.
//
// Every operation returns one Outcome: its code, what the UI and the file
// status are told once the event is done, and the events it asks to have
// queued. The loop maps it in one place.
//
// Where the methods live:
//   Worker4.cpp          construction, the loop, the error table and the
//                        outcome mapping (ProcessEvent, HandleError,
//                        DoneEvent, NotifyEvent, QueueFollowUps)
//   Worker4Shared.cpp    what every operation shares: the pooled exchange,
//                        the filter tests, local problems, the modification
//                        check, packed attributes, checksums and signatures
//   Worker4Download.cpp  server to local (DownloadRemote and its steps,
//                        AdmitContent, AdmitAttributes)
//   Worker4Remove.cpp    the local removal (RemoveLocal, RemoveDirectory
//                        and its tree walks) and RenameLocal
//   Worker4Upload.cpp    local to server: UploadLocal and its steps,
//                        RemoveRemote and RenameRemote
//   Worker4Conflict.cpp  conflict copies, HandleDownloadConflict, and the
//                        server's conflict answer to an upload
//   Worker4Commit.cpp    records: ReadRecord, StoreRecord, both
//                        CommitDatabase, the capture time of the content
#pragma once

#include "ConflictChecker.h"
#include "ContentDigest.h"
#include "ConnectionStatus.h"
#include "ErrorNotifier.h"
#include "LostServerWait.h"
#include "Event.h"
#include "FileEventDB.h"
#include "ProtoSync.h"
#include "ServerLink.h"
#include "ServerTask.h"
#include "SignatureJob.h"
#include "WatchFolder.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class BlackList2;
class SFSysInfo;
class TaskContext;
struct SyncSettings;

class Worker4 : public ServerTask {
public:
    enum NotifyEventType : int {
        NOTIFY_NONE = 0,
        NOTIFY_UNSUPPORTED = 1,
        NOTIFY_DOWNLOADED = 2,
        NOTIFY_REMOVED_LOCAL = 3,
        NOTIFY_UPLOADED = 4,
        NOTIFY_REMOVED_REMOTE = 5,
        // The entry is gone locally and the server's copy, if any, stays
        // (never synced, already removed, or kept by the server): no
        // status row, no UI event.
        NOTIFY_GONE = 6,
        // Not a kind: the number of kinds, which the mapping tables cover.
        NOTIFY_KIND_COUNT = 7,
    };

    // What one operation came to. A bare code is an outcome that reports
    // nothing and queues nothing.
    struct Outcome {
        // Implicit: an operation's step that only fails returns its code.
        Outcome(int result = 0) : code(result) {}
        static Outcome Done(NotifyEventType kind) {
            Outcome done;
            done.notify = kind;
            return done;
        }

        // 0 or a negated error code: the error table classifies it.
        int code = 0;
        // What the UI and the file status are told once the event is done.
        NotifyEventType notify = NOTIFY_NONE;
        // A synced version was replaced: the UI is told "changed", not
        // "added".
        bool replaced = false;
        // Events queued (server events to the server queue) as soon as the
        // operation returns, whatever its code.
        std::vector<Event> follow_ups;
    };

    // Sees each outcome the loop classified, with the action it chose and
    // the attempts counted for the event so far.
    using OutcomeObserver = std::function<void(const Event&, const Outcome&, int action, int attempts)>;

    // What the loop does with an outcome.
    enum Action : int {
        ACTION_ABORT = -1,       // unexpected: logged, retried after the short wait
        ACTION_DONE = 0,
        ACTION_RETRY = 1,        // the short wait
        ACTION_RETRY_LATE = 2,   // the long wait
        ACTION_TAKE_AGAIN = 3,   // at once, after the mailbox
        ACTION_RETRY_REPORTED = 4,  // the short wait (a reported, lasting condition)
        ACTION_SET_ASIDE = 5,    // into the exception list, for its later rounds
    };

    // |generation| is the protocol generation: it chooses the filter, the
    // upload request's dialect and the unit named in the messages.
    Worker4(TaskManager& manager, TaskContext& context, int generation);
    ~Worker4() override;

    int Resume() override;
    int Stop() override;
    bool IsConnected() const override { return status_.IsConnected(); }
    void SetConnectionState(ConnectionStatus::ConnectionState state) { status_.Set(state); }

    // Before Start: the daemon watches nothing, a test the loop.
    void ObserveOutcomes(OutcomeObserver observer) { observer_ = std::move(observer); }

    // --- The loop's steps ---
    // Carries |event| out once.
    Outcome ProcessEvent(const Event& event);
    int HandleError(int code);
    // A system error met on a full disk becomes the disk-full error.
    int FullDiskAsSuch(const Event& event, int code);
    int NotifyError(int code);
    // The event succeeded with |notify| to tell. 0: the path is released;
    // -1: newer events for it wait in the mailbox.
    int DoneEvent(const Event& event, const Outcome& outcome);
    void NotifyEvent(NotifyEventType type, bool replaced, const std::string& path);
    // Queues what |outcome| asks for, in its order.
    void QueueFollowUps(Outcome& outcome);

    // --- Server to local (Worker4Download.cpp, Worker4Remove.cpp) ---
    Outcome DownloadRemote(uint64_t syncId, const std::string& path);
    Outcome RemoveLocal(const std::string& path);
    // Removes from the directory at |path| what the event database
    // recorded as synced. What the user changed or added is kept, with the
    // rest that is left, as a conflict copy that is uploaded. What is left
    // and only holds entries the filter keeps local stays at |path| when
    // |may_stay|, else in a conflict copy, and is uploaded under no name.
    // Code 0, or -3 when it could be neither removed nor kept aside.
    Outcome RemoveDirectory(const std::string& path, bool may_stay);
    int RenameLocal(const std::string& from, const std::string& to);

    // --- Local to server (Worker4Upload.cpp) ---
    Outcome UploadLocal(const std::string& path);
    // Decides and builds the content block of a file's upload: nothing
    // when it is unchanged, else a delta against the stored signature or a
    // copy of the whole file, and the new signature (a copy's is still
    // being made by |signing| on return). |seen| is the entry as it was
    // read. Code 0, -1 (it changed meanwhile) or -3.
    Outcome PrepareFileBlock(const std::string& path, const ClientFileEventInfo& record, UploadRequest& request,
                             SignatureJob& signing, TempFile& signature, LocalEntry& seen);
    // Adds the attribute file when the entry's packed attributes differ
    // from the ones recorded. 0 or -3.
    int PrepareMacAttrFile(const ClientFileEventInfo& record, const std::string& path, UploadRequest& request);
    Outcome RemoveRemote(const std::string& path);
    // Uploads |to|, and only once that succeeded removes |from| from the
    // server: the first failure is returned.
    Outcome RenameRemote(const std::string& from, const std::string& to);

    // --- Shared by the operations (Worker4Shared.cpp) ---
    // One exchange on a pooled connection (the rule of ServerLink). A
    // failed admission is the connection's trouble, never the event's: it
    // does not count towards setting the event aside.
    ServerLink::Outcome RunExchange(const ServerLink::Exchange& exchange);
    int TestFile(const std::string& path, uint64_t size, uint64_t pathLength) const;
    int TestDirectory(const std::string& path, uint64_t pathLength) const;
    // Linux has no alias files; a symbolic link is refused by the filter.
    int CheckFileByPlatform(const std::string& fullPath) const;
    bool CheckHasMacAttr(const std::string& path) const;
    std::string GetSession() const;
    std::string GetFullPath(const std::string& path) const { return folder_.FullPath(path); }
    // The weak (size and time) check, then the checksum when one is given.
    static bool LocallyModified(const FILE_INFO& local, const ClientFileEventInfo& record,
                                const std::string& checksum);
    // Whether the local entry is exactly what the record describes: the
    // weak check and the content's checksum. Only then may it be deleted.
    bool MatchesRecord(const std::string& path, const LocalEntry& local, const ClientFileEventInfo& record) const;
    // Packs the attributes of the entry |path| (of |plain_file| instead when
    // one is given: a file of the working directory) into a new file of
    // the working directory, with its size and MD4. 0, or -3 (logged).
    int PackAttributes(const std::string& path, const std::string& plain_file, FileBlock::Description& packed) const;
    int CalculateMD4(const std::string& file, std::string& checksum) const;
    int CalculateSignature(const std::string& file, TempFile& signature) const;
    int CalculateDelta(const std::string& signature, const std::string& file, TempFile& delta) const;

    // --- Conflict copies (Worker4Conflict.cpp) ---
    // Moves the local entry aside as a conflict copy and queues the copy
    // for upload. 0, or -3 when it stays in place.
    int KeepConflictCopy(const std::string& path, bool directory);
    // Tells of the conflict copy of |original| made at |copy| and queues it
    // for upload. Queued at once, not as a follow-up: the operation that
    // makes the copy commits its record after, and the copy's event has
    // always reached the manager before that commit.
    void QueueConflictCopy(const std::string& original, const std::string& copy, bool directory);
    // The server event that asks for the server's version of |path| (into
    // this worker's mailbox while it holds the path).
    static Event FetchBack(const std::string& path);

    // --- Records (Worker4Commit.cpp) ---
    // The record of |path|; a removed entry's leftover row counts as none.
    static bool ReadRecord(const std::string& path, ClientFileEventInfo& record);
    static void ClearCommitInfo(ClientFileEventInfo& record);
    // Stores |record|, its inode and makes |signature| permanent; the
    // record's signature gets the capture time of its content.
    int StoreRecord(const ClientFileEventInfo& record, TempFile& signature);
    // Just before the content the next record describes is read: the
    // record is trusted on size and time only if that was safely after
    // the time it holds. A later call replaces an earlier one.
    void CaptureContent();
    // Nothing was read again: the content is the one |record| describes,
    // as captured then.
    void KeepCapture(const ClientFileEventInfo& record);
    int CommitDatabase(const std::string& path, const UploadContext& ctx, const ClientFileEventInfo& record,
                       TempFile& signature);

    // The filter of the generation.
    const BlackList2& black_list() const { return black_list_; }
    static int LoadBlackList(const std::string& path, int generation);
    const WatchFolder& folder() const { return folder_; }

    // Counters the outcomes of the current event feed (fresh for every
    // new event).
    int SystemErrorCount() const { return scope_.system_errors; }
    int AttemptCount() const { return scope_.attempts; }
    bool WholeContentNext() const { return scope_.whole_content_next; }

protected:
    void DoTask() override;

private:
    // How the carry-out loop ends for the current event.
    enum class Next { kFresh, kKeepPath };

    // What the loop keeps about the event in hand: made anew for each
    // event, then loaded from what the path's earlier rounds left.
    struct EventScope {
        // System errors in a row.
        int system_errors = 0;
        // Patched downloads that failed verification.
        uint32_t patch_errors = 0;
        // A download did not verify: the next attempt asks for the whole
        // content.
        bool whole_content_next = false;
        // Outcomes without progress.
        int attempts = 0;
        // The last outcome counted as one of them.
        bool counted = false;
        // Times the path was handed back, and the failure last shown to the
        // UI for it.
        int rounds = 0;
        int last_code = 0;
        // The event is a directory whose subtree's records the conflict
        // check removed.
        bool expand_when_done = false;
    };

    // What one carrying out of the event learns about itself: made anew for
    // each attempt.
    struct AttemptScope {
        // The exchange got an admitted channel: a failure after that is the
        // exchange's, not the connection's.
        bool admitted = false;
        // The operation could not get an admitted channel.
        bool admission_failed = false;
        // The operation failed on a full local disk: it waits for space and
        // is never counted toward setting it aside.
        bool local_disk_full = false;
        // When the content of the operation's record was captured; none
        // when nothing tells (the record is then never trusted on size and
        // time).
        std::optional<timespec> captured;
    };

    // The next work: 0 none, 1 or 2 events (the server event first).
    int TakeWork(bool fresh, Event& first, Event& second);
    // Carries |event| out until it is done, set aside or superseded.
    Next CarryOut(const Event& event);
    // A delivered event of the held event's origin takes its place.
    Event Supersede(const Event& held, const Event& newer);
    // A new event begins: its scope starts from nothing.
    void BeginEvent();
    // Carries |event| out once into |outcome|, queues its follow-ups and
    // classifies it: the action.
    int TryOnce(const Event& event, Outcome& outcome);
    bool MailboxHasNews() const;
    // Into the exception list with status 3; the pending count drops.
    Next SetAside(const Event& event, int code);
    // Gives the path back to the task manager after a failure of its own:
    // the event is queued again after a wait that grows with each round,
    // and the worker takes other work meanwhile.
    Next HandBack(const Event& event, int code, int action);
    // The wait before the current round's retry.
    int RetryWaitMs() const;
    // A fresh path: what its earlier rounds left.
    void LoadRetryState(const std::string& path, bool from_exception_list);
    // Tells the UI the path does not sync and why, once per reason.
    void ReportPathProblem(const std::string& path, int code);
    // Whether the databases can hold a row for |path|: a longer path
    // would be transferred and then never recorded.
    bool StoresCanHold(const std::string& path) const;
    // |notify| is what a done event tells (set aside, it tells nothing).
    int FinishEvent(const Event& event, bool set_aside, NotifyEventType notify, bool replaced = false);
    // The bytes the done event's file-status row records.
    uint64_t DoneSize(const Event& event, int file_status) const;
    // The wait that follows an action on |code|: a lost server's grows
    // from the short wait to the long one.
    int WaitFor(int action, int code);
    // A local directory that won over a server removal lost the records
    // below it: its entries are reported again once it is uploaded.
    void ExpandIfAsked(const Event& event);
    bool CountsAsNoProgress(int code, int action) const;
    // A connection failure of an exchange whose channel was admitted.
    bool IsCutExchange(int code) const;

    // What a local lookup or change that did not succeed means for the
    // operation (Worker4Shared.cpp): -17 without the watch folder, 0 with
    // the entry not supported beside a composed twin, -1 for an entry that
    // changed meanwhile, else -3 (retried; set aside when it lasts).
    Outcome LocalProblem(const char* operation, const std::string& path, LocalResult result);

    // Download steps (Worker4Download.cpp).
    int ExchangeDownload(DownloadContext& ctx);
    // Whether the answer ends the download (|finished|, with its outcome):
    // another code than 1, or an answer about something else.
    Outcome CheckAnswer(const std::string& path, DownloadResponse& response, bool& finished);
    int SignAsIs(const std::string& path, TempFile& signature);
    int PlaceDirectory(const std::string& path);
    // The content file, checked against the announced checksum, and its
    // signature: both taken by |digest| as whole content arrived, else
    // from the file.
    int PrepareContent(const std::string& path, DownloadResponse& response, ContentDigest& digest,
                       TempFile& patched, TempFile& signature, std::string& content_file, bool& prepared);
    int PatchBasis(const std::string& path, const FileBlock::Description& delta, TempFile& patched);
    int ResolveBasis(const std::string& path, int verdict, bool prepared, bool is_directory, LocalEntry& basis,
                     bool& install);
    // |mac_hash|: the MD4 of the local pack of the attributes just
    // unpacked (when the response had some).
    int ApplyAttributes(const std::string& path, const DownloadResponse& response, bool install,
                        const std::string& content_file, bool set_times, std::string& mac_hash);
    int InstallContent(const std::string& path, const DownloadResponse& response, const std::string& content_file,
                       const LocalEntry& basis);
    // The mode of a downloaded file that replaces no file.
    mode_t NewFileMode();
    Outcome DownloadMetadata(const std::string& path, const DownloadContext& ctx, const LocalEntry& local,
                             const ClientFileEventInfo& record);
    Outcome FinishDownload(const std::string& path, const DownloadContext& ctx, const ClientFileEventInfo& record,
                       TempFile& signature, const std::string& mac_hash);
    // Upload steps (Worker4Upload.cpp).
    // Whether the filter refuses the entry.
    bool RefusedByFilter(const std::string& path, const LocalEntry& local);
    // A newer local event for the held path has been delivered.
    bool NewerLocalEvent() const;
    void FillUploadRequest(const std::string& path, const LocalEntry& local, const ClientFileEventInfo& record,
                           UploadRequest& request) const;
    // Whether the open |file| still holds what was read into |content|
    // (whose checksum is |checksum|): 1 yes, 0 no, -1 cannot tell.
    int StillAsRead(int file, const FileBlock::Description& content, const std::string& checksum);
    // The delta against |base_signature| of the open |file|, and the
    // file's new signature.
    int BuildDeltaFile(const std::string& path, int file, const std::string& base_signature,
                       FileBlock::Description& content, TempFile& signature);
    // A copy of the whole open |file| (|size| bytes when it was opened;
    // it only sizes the buffer) with the checksum of what was copied;
    // |signing| starts signing the copy into |signature|.
    int BuildWholeCopy(const std::string& path, int file, off_t size, FileBlock::Description& content,
                       std::string& checksum, SignatureJob& signing, TempFile& signature);
    int ExchangeUpload(UploadContext& ctx);
    Outcome AnswerUpload(const std::string& path, const LocalEntry& seen, UploadContext& ctx,
                         const ClientFileEventInfo& record, TempFile& signature);
    // After an upload: the entry gone from the disk meanwhile is removed
    // (the removal joins |follow_ups|).
    // Waits until no other worker holds a path below the folder |path| this
    // worker is about to move aside; false when the worker stops meanwhile.
    bool WaitForWorkBelow(const std::string& path);
    void RemoveIfGone(const std::string& path, uint64_t uploaded_sync_id, std::vector<Event>& follow_ups);
    // |path| is gone locally: it, or the highest of its folders gone too.
    std::string HighestGone(const std::string& path) const;
    // Nothing to send: the entry gets the recorded time back.
    void KeepRecordedTime(const std::string& path, const LocalEntry& seen, const ClientFileEventInfo& record);
    // Sets the entry's times unless it changed since |seen| (its new
    // time would then hide an edit from the weak check).
    void SetTimesIfUnchanged(const std::string& path, const LocalEntry& seen, uint32_t mtime);
    int ExchangeRemove(RemoveContext& ctx);
    Outcome AnswerRemove(const std::string& path, const RemoveContext& ctx, const ClientFileEventInfo& record);

    // Conflict steps (Worker4Conflict.cpp).
    int HandleDownloadConflict(const std::string& path, const LocalEntry& local, const ClientFileEventInfo& record,
                               uint8_t object_type, const FileBlock::Description& content);
    // The server answered 9 to an upload: a file is kept as a conflict
    // copy, a folder is adopted, an entry of another kind since is taken
    // again.
    Outcome AnswerConflict(const std::string& path, bool is_directory);
    // Moves the local entry aside as a conflict copy and fetches the
    // server's version back under its name.
    Outcome MoveAsideForServer(const std::string& path, bool is_directory);
    // Records the folder the server holds at |path| (the local one is a
    // folder too); a file there moves the local folder aside.
    Outcome AdoptServerDirectory(const std::string& path);

    // Removal steps (Worker4Remove.cpp). A snapshot maps the event paths
    // of a tree's entries to what they were when they matched their
    // records.
    using TreeSnapshot = std::map<std::string, LocalEntry>;
    bool TreeMatchesRecords(int dir_fd, const std::string& path, TreeSnapshot& snapshot) const;
    bool TreeMatchesRecords(const std::string& path, TreeSnapshot& snapshot) const;
    // What a tree still holds once its synced entries are gone.
    struct Remainder {
        // Entries the user changed or added, which sync.
        bool syncs = false;
        // Entries the filter keeps local (or that cannot sync at all).
        bool local_only = false;
    };
    // Deletes from the tree open at |dir_fd| (the entry |path| before it
    // was moved) each file still as the snapshot saw it and each synced
    // folder left empty; |left| says what stays.
    void PruneSynced(int dir_fd, const std::string& path, const TreeSnapshot& snapshot, Remainder& left) const;
    // The entry |path| (as |st| describes it) is refused by the filter or
    // is of a kind that never syncs.
    bool KeptLocal(const std::string& path, const struct stat& st) const;
    // A folder that is not empty and holds only entries kept local, in it
    // or in folders below that do the same: it carries nothing to sync.
    bool HoldsOnlyLocalEntries(const std::string& path) const;
    // The entry is refused by the filter, cannot sync, or is a folder
    // holding only such entries.
    bool CarriesNothingToSync(const std::string& path, const LocalEntry& local) const;
    bool HoldsOnlyLocalEntries(int dir_fd, const std::string& path) const;

    // Download admission (Worker4Download.cpp).
    int AdmitContent(const std::string& path, const DownloadResponse& response, uint8_t delta_type,
                     uint64_t total) const;
    int AdmitAttributes(const std::string& path, const DownloadResponse& response, uint8_t delta_type,
                        uint64_t total) const;

    // The record of a download (Worker4Commit.cpp).
    int CommitDatabase(const std::string& path, const DownloadContext& ctx, const ClientFileEventInfo& record,
                       TempFile& signature, const std::string& mac_hash);

    TaskManager& manager_;
    TaskContext& context_;
    const SFSysInfo& config_;
    const SyncSettings& settings_;
    const int generation_;
    // The unit its messages name: "worker-v3" or "worker-v4".
    const char* const unit_;
    const BlackList2& black_list_;
    WatchFolder folder_;
    const std::string who_;
    StopFlag stop_flag_{0};
    ConnectionStatus status_;
    ErrorNotifier notifier_;
    LostServerWait lost_server_wait_;
    ServerLink link_;
    ConflictChecker checker_;
    OutcomeObserver observer_;

    EventScope scope_;
    AttemptScope attempt_;
    // The process's creation mask, read at the first download.
    std::optional<mode_t> creation_mask_;
};
