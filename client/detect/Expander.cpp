/*
 * Runs as a task that takes expand events from the task manager and handles each one in one of two
 * ways. A rescan event lists the disk and the event database under a root and compares the two;
 * the differences become upload, remove or fetch-back events. Any other event is expanded: the
 * directory and everything below it are pushed as adds. Events are gathered in a local batch and a
 * server batch, which are handed to the manager every push_batch_ events and after each expand
 * event. A rescan that is abandoned is kept in abandoned_, merged with later rescans, and asked
 * again from the idle loop after a growing wait. RescanScope marks what could not be listed, so
 * that the comparison infers nothing about it.
 */
#include "Expander.h"

#include "ErrorCodes.h"
#include "Event.h"
#include "FileEventDB.h"
#include "FileStatusDB.h"
#include "LocalName.h"
#include "Logger.h"
#include "RecordedFileList.h"
#include "SyncPath.h"
#include "SystemError.h"
#include "TaskManager.h"
#include "WatchFolder.h"
#include "WeakCheck.h"
#include "WorkingDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#define LOG_COMPONENT "expander_debug"
#define LOG_UNIT "expander"

namespace {

using Item = FileList::reverse_iterator::Item;

// The whole folder's root; IsWholeFolder also accepts the empty path as the whole folder.
constexpr const char* kRootPath = "/";
// An abandoned rescan is asked again after this, then twice as long each
// time up to the longest; the folder's return is looked for this often.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60000};
constexpr std::chrono::milliseconds kFolderPoll{1000};
// The working directory's name, at the top of the watch folder only.
const char* const kWorkingDirectory = kWorkingDirectoryName + 1;

uint32_t DirFlag(bool is_dir) { return is_dir ? static_cast<uint32_t>(EV_FLAG_DIR) : 0u; }

bool IsWholeFolder(const std::string& path) { return path.empty() || path == kRootPath; }

// Makes |into| one rescan that covers |other| too.
void MergeRescan(Event& into, const Event& other) {
    // Two different roots widen to the whole folder. For example, "/a" and "/b" give "/", while
    // "/a" and "/a" stay "/a". Only the prefer-download flag is taken from other.
    if (into.path != other.path) into.path = kRootPath;
    // A start-up rescan stays one: what went while no daemon ran is fetched
    // back, never removed from the server.
    into.flags |= other.flags & EV_FLAG_PREFER_DOWNLOAD;
}

}  // namespace

// debug_ is read once here, so a later change to the log threshold does not turn the per-entry
// debug logs on or off.
Expander::Expander(TaskManager* manager, const std::string& watch_folder)
    : Task(manager, nullptr),
      watch_(watch_folder),
      debug_(Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG),
      push_batch_(TaskManager::kPushBatch),
      retry_wait_(kFirstRetry) {
    LOG_DEBUG("Expander<%p> constructed\n", static_cast<void*>(this));
}

Expander::~Expander() {
    Stop();
    LOG_DEBUG("Expander<%p> destructed\n", static_cast<void*>(this));
}

// m_stop is set before the base class stops the task.
int Expander::Stop() {
    m_stop.store(true, std::memory_order_relaxed);
    return Task::Stop();
}

// retry_now_ is set before waking, so a pass of the idle loop after the wake retries an abandoned
// rescan without waiting for retry_at_.
int Expander::Resume() {
    retry_now_.store(true, std::memory_order_relaxed);
    const int result = Task::Resume();
    Wake();
    return result;
}

// Each event taken from the manager is reported back through DoneExpandEvent after ExpandEvent
// returns, whatever its outcome. The abandoned rescan is retried only when the queue is empty.
void Expander::DoTask() {
    LOG_DEBUG("Expander<%p> up\n", static_cast<void*>(this));
    for (;;) {
        const State state = GetState();
        if (state == TASK_STOPPED) break;
        if (state == TASK_PAUSED) {
            Idle(kIdleSeconds);
            continue;
        }
        Event event;
        if (!GetManager()->GetExpandEvent(event)) {
            RetryAbandoned();
            Idle(kIdleSeconds);
            continue;
        }
        ExpandEvent(event);
        GetManager()->DoneExpandEvent(event);
    }
    LOG_DEBUG("Expander<%p> down\n", static_cast<void*>(this));
}

void Expander::ExpandEvent(const Event& event) {
    // The whole folder ("" or "/") is exempt from the syncable-path check.
    if (!IsWholeFolder(event.path) && !IsSafeSyncPath(event.path)) {
        LOG_ERROR("ExpandEvent: invalid path '%s'\n", PrintableName(event.path).c_str());
        return;
    }
    if (IsInWorkingDirectory(event.path)) {
        LOG_DEBUG("ExpandEvent: '%s' is in the working directory, nothing to do\n", event.path.c_str());
        return;
    }
    if ((event.flags & EV_FLAG_RESCAN) != 0) {
        Event request = event;
        // The kept rescan is folded into this request and handed over, so it is not also kept
        // separately. For example, a kept "/a" and a new "/b" run as one rescan of "/".
        if (has_abandoned_) {
            // The kept one is part of this one now.
            MergeRescan(request, abandoned_);
            has_abandoned_ = false;
        }
        const RescanEnd end = Rescan(request);
        if (end == RescanEnd::kAbandoned) {
            // kRefused keeps nothing and leaves retry_wait_ unchanged. Only kAbandoned is asked
            // again.
            KeepAbandoned(request);
        } else if (end == RescanEnd::kDone) {
            retry_wait_ = kFirstRetry;
            // The folder-missing error is cleared only when this expander set it and it is still
            // the manager's last error.
            if (folder_trouble_ && GetManager()->GetLastError() == -SYNC_ERR_FOLDER_MISSING) {
                GetManager()->SetLastError(0);
            }
            folder_trouble_ = false;
        }
    } else {
        Expand(IsWholeFolder(event.path) ? std::string() : event.path);
    }
    // What was found before a stop is queued as it was found.
    FlushPushes();
}

void Expander::KeepAbandoned(const Event& event) {
    if (has_abandoned_) {
        // A second abandonment before the retry widens the kept request instead of replacing it.
        MergeRescan(abandoned_, event);
    } else {
        abandoned_ = event;
        has_abandoned_ = true;
    }
    retry_at_ = Clock::now() + retry_wait_;
    LOG_INFO("rescan of '%s' asked again in %lld ms at the latest\n", abandoned_.path.c_str(),
             static_cast<long long>(retry_wait_.count()));
    // The wait runs 1000, 2000, 4000 up to 32000 ms; the next doubling, 64000, is capped to 60000.
    retry_wait_ = std::min(retry_wait_ * 2, kLongestRetry);
}

void Expander::RetryAbandoned() {
    if (!has_abandoned_) return;
    // The Resume request is consumed even when the folder turns out to be unavailable.
    const bool asked = retry_now_.exchange(false, std::memory_order_relaxed);
    if (!asked && Clock::now() < retry_at_) return;
    // Said once when it was abandoned; until the folder is back the look
    // is quiet.
    DirReader top;
    std::string why;
    if (watch_.Open(top, why) != 0) {
        retry_at_ = Clock::now() + kFolderPoll;
        return;
    }
    Event event = abandoned_;
    // Cleared before ExpandEvent, so the event is not merged with itself. If the retry is
    // abandoned again, KeepAbandoned stores it afresh with the doubled wait.
    has_abandoned_ = false;
    LOG_NOTE("asking the abandoned rescan of '%s' again\n", event.path.c_str());
    ExpandEvent(event);
}

// ---------------------------------------------------------------------------
// Names

bool Expander::AcceptName(const std::string& relative, const char* name, bool is_dir, RescanScope* scope) {
    // Refused entries are marked not supported in the status database. During a rescan they are
    // also excluded from the scope, so their database records are not taken as removed. Expansion
    // passes no scope.
    const LocalNameStatus status = CheckLocalName(name);
    if (status == LOCAL_NAME_OK) return true;
    const std::string path = relative + "/" + name;
    LOG_WARNING("'%s' is not supported: its name %s\n", PrintableName(watch_.Path() + path).c_str(),
                LocalNameStatusText(status));
    GetManager()->UpdateFileStatusDatabase(path, is_dir, FSTAT_NOT_SUPPORTED);
    if (scope != nullptr) scope->ExcludeEntry(path);
    return false;
}

void Expander::KeepComposedTwins(const std::vector<std::string>& refused, const std::string& relative, int index,
                                 const FileList& list, RescanScope& scope) {
    // Each name here was refused by AcceptName. When composing a name fails, or the name is
    // already composed, there is no twin to protect.
    for (const std::string& name : refused) {
        std::string composed;
        if (SyncUTF8ToNFC(name, composed) != 0 || composed == name) continue;
        // The event database may hold the composed form of a refused name
        // (from the server). Unless that name stands on disk itself, the
        // entry is not gone, only held under a name that cannot be synced.
        if (!list.HasEntry(index, composed)) scope.ExcludeEntry(relative + "/" + composed);
    }
}

// ---------------------------------------------------------------------------
// Rescan

Expander::RescanEnd Expander::Rescan(const Event& event) {
    // The disk list and the database list share one StringBuffer.
    if (debug_) LOG_DEBUG("rescan event: %s\n", event.toString().c_str());
    const std::string root = IsWholeFolder(event.path) ? kRootPath : event.path;
    StringBuffer buffer;
    FileList disk(buffer);
    FileList db(buffer);
    RescanScope scope(root);

    // An incomplete database list would make every unlisted entry look new:
    // nothing is lost, but every such file would be checked again.
    if (LoadRecordedFileList(FileEventDB::Process(), db, root) != 0) {
        LOG_ERROR("rescan of '%s' abandoned: the event database cannot be listed\n", root.c_str());
        return RescanEnd::kAbandoned;
    }
    // Fills untrusted_ for this root. ContentUnchanged reads it during the comparison.
    if (!FindUntrustedRecords(root)) {
        LOG_ERROR("rescan of '%s' abandoned: the event database cannot be listed\n", root.c_str());
        return RescanEnd::kAbandoned;
    }
    const RescanEnd listed = ListDisk(root, disk, scope);
    if (listed != RescanEnd::kDone) return listed;
    // A stop leaves a partial disk list, which is never compared. It still counts as done, so
    // retry_wait_ is reset.
    if (IsStopRequested()) return RescanEnd::kDone;
    if (scope.TakesNothing()) {
        LOG_WARNING("rescan of '%s': nothing of it could be listed, nothing compared\n", root.c_str());
        return RescanEnd::kRefused;
    }
    // The start-up flag chooses fetch-back over removal for entries found only in the database.
    CompareFileList(disk, db, (event.flags & EV_FLAG_PREFER_DOWNLOAD) != 0, scope);
    return RescanEnd::kDone;
}

Expander::RescanEnd Expander::ListDisk(const std::string& root, FileList& disk, RescanScope& scope) {
    DirReader top;
    std::string why;
    // Both failures at the watch folder set the folder-missing error and abandon the rescan,
    // because the whole folder may come back.
    if (watch_.Open(top, why) != 0) {
        LOG_ERROR("rescan of '%s' abandoned: the watch folder '%s' cannot be listed: %s\n", root.c_str(),
                  watch_.Path().c_str(), why.c_str());
        GetManager()->SetLastError(-SYNC_ERR_FOLDER_MISSING);
        folder_trouble_ = true;
        return RescanEnd::kAbandoned;
    }
    if (IsWholeFolder(root)) {
        if (BuildLocalFileList(top, std::string(), 0, disk, scope) == 0) return RescanEnd::kDone;
        LOG_ERROR("rescan of '/' abandoned: the watch folder '%s' could not be read completely\n",
                  watch_.Path().c_str());
        GetManager()->SetLastError(-SYNC_ERR_FOLDER_MISSING);
        folder_trouble_ = true;
        return RescanEnd::kAbandoned;
    }

    // The disk listing goes under the nodes of the root's path, where the
    // database list has the same entries; the scope keeps those nodes out
    // of the comparison.
    std::vector<std::string> components;
    // For example, root "/a/b" adds nodes "a" then "b"; index ends at "b", where the listing of
    // "/a/b" goes.
    SplitSyncPath(root, components);
    int index = 0;
    for (const std::string& component : components) {
        index = disk.AddDirectory(index, component, 0);
        if (index < 0) {
            LOG_ERROR("rescan of '%s' abandoned: its path cannot be stored\n", root.c_str());
            return RescanEnd::kRefused;
        }
    }
    DirReader dir;
    std::string uncomposed;
    const int error = RescanRoot::OpenBelow(top, root, dir, &uncomposed);
    // With only the path nodes in the disk list, the database's entries under root meet nothing.
    // They become removes, or fetch-backs at start-up.
    if (error == ENOENT) {
        LOG_INFO("rescan of '%s': the directory no longer exists, compared as empty\n", root.c_str());
        return RescanEnd::kDone;
    }
    // The root's path holds a name that is not composed; the uncomposed path is marked unsupported
    // and the rescan refused, not retried.
    if (error == EILSEQ) {
        LOG_WARNING("rescan of '%s' abandoned: '%s' is not supported: its name %s\n", root.c_str(),
                    PrintableName(watch_.Path() + uncomposed).c_str(), LocalNameStatusText(LOCAL_NAME_NOT_COMPOSED));
        GetManager()->UpdateFileStatusDatabase(uncomposed, true, FSTAT_NOT_SUPPORTED);
        return RescanEnd::kRefused;
    }
    if (error != 0) {
        LOG_ERROR("rescan of '%s' abandoned: it cannot be opened. %s\n", root.c_str(), SystemErrorText(error).c_str());
        return RescanEnd::kRefused;
    }
    if (BuildLocalFileList(dir, root, index, disk, scope) == 0) return RescanEnd::kDone;
    LOG_ERROR("rescan of '%s' abandoned: it could not be read completely\n", root.c_str());
    return RescanEnd::kRefused;
}

// Returns 0 on a complete listing and also on a stop; Rescan tells the two apart by checking
// IsStopRequested. Returns -1 when this directory's read failed.
int Expander::BuildLocalFileList(DirReader& dir, const std::string& relative, int index, FileList& list,
                                 RescanScope& scope) {
    if (debug_) LOG_DEBUG("BuildLocalFileList: path '%s'\n", (watch_.Path() + relative).c_str());
    const bool at_top = relative.empty();
    // Judged once the whole directory is listed, whatever its order.
    std::vector<std::string> refused;
    DirReader::Entry entry;
    int more;
    while ((more = dir.Next(entry)) > 0) {
        if (IsStopRequested()) {
            LOG_INFO("BuildLocalFileList: user stopped\n");
            return 0;
        }
        // The working directory is skipped only at the top of the watch folder; the same name
        // deeper down is listed.
        if (at_top && std::strcmp(entry.name, kWorkingDirectory) == 0) continue;
        if (entry.type == FILE_KIND_REGULAR) {
            if (!AcceptName(relative, entry.name, false, &scope)) {
                refused.emplace_back(entry.name);
                continue;
            }
            if (debug_) {
                LOG_DEBUG("BuildLocalFileList: add file '%s' (%u, %llu)\n", entry.name, entry.mtime,
                          static_cast<unsigned long long>(entry.size));
            }
            // A file left out of the list would look removed.
            if (list.AddFile(index, entry.name, entry.mtime, entry.size) != 0) {
                LOG_ERROR("BuildLocalFileList: Failed to add file '%s'.\n",
                          (watch_.Path() + relative + "/" + entry.name).c_str());
                // Excluding the file keeps its database record from being inferred as a removal.
                scope.ExcludeEntry(relative + "/" + entry.name);
            }
        } else if (entry.type == FILE_KIND_DIRECTORY) {
            if (!AcceptName(relative, entry.name, true, &scope)) {
                refused.emplace_back(entry.name);
                continue;
            }
            const std::string child_path = relative + "/" + entry.name;
            const int child = list.AddDirectory(index, entry.name, entry.mtime);
            if (child < 0) {
                LOG_ERROR("BuildLocalFileList: Failed to add directory '%s'.\n", (watch_.Path() + child_path).c_str());
                scope.ExcludeEntry(child_path);
                // A directory that can't be stored is excluded and not descended into.
                continue;
            }
            DirReader sub;
            const int error = sub.OpenChild(dir, entry.name);
            if (error != 0) {
                LOG_WARNING("BuildLocalFileList: Failed to open directory '%s'. %s; its contents take no part "
                            "in this rescan\n",
                            (watch_.Path() + child_path).c_str(), SystemErrorText(error).c_str());
                scope.ExcludeBelow(child_path);
                continue;
            }
            // The return value is not needed here: a failed read below has already excluded that
            // subtree through ExcludeBelow.
            BuildLocalFileList(sub, child_path, child, list, scope);
        }
        // Links, devices, FIFOs and sockets are never listed, never followed.
    }
    // Runs after the loop, because a composed twin may come later in the listing than the refused
    // name.
    KeepComposedTwins(refused, relative, index, list, scope);
    if (more < 0) {
        LOG_WARNING("BuildLocalFileList: Failed to read directory '%s'. %s; its contents take no part in this "
                    "rescan\n",
                    (watch_.Path() + relative).c_str(), SystemErrorText(dir.error()).c_str());
        // Entries already read stay in the list, but the whole directory is taken out of the
        // comparison. At the top level, ListDisk abandons the rescan.
        scope.ExcludeBelow(relative);
        return -1;
    }
    return 0;
}

void Expander::CompareFileList(const FileList& disk, const FileList& db, bool prefer_download,
                               const RescanScope& scope) {
    CompareLists(disk, db, prefer_download, scope);
    FlushPushes();
}

void Expander::CompareLists(const FileList& disk, const FileList& db, bool prefer_download,
                            const RescanScope& scope) {
    // Both lists are walked from their ends in the same order, as a merge. When one list runs out,
    // order is forced so that the other list's remaining items are taken alone.
    auto d = disk.rbegin();
    const auto disk_end = disk.rend();
    auto b = db.rbegin();
    const auto db_end = db.rend();
    for (;;) {
        if (IsStopRequested()) {
            LOG_INFO("CompareFileList: user stopped\n");
            return;
        }
        const bool disk_left = d != disk_end;
        const bool db_left = b != db_end;
        if (!disk_left && !db_left) return;
        const int order = !disk_left ? -1 : !db_left ? 1 : FileList::ComparePath(d->path, b->path);
        // For example, disk {/a,/c} and database {/b,/c}: "/c" matches, then "/b" is found in the
        // database only, then "/a" on disk only.
        if (order > 0) {  // on disk only
            if (scope.Takes(d->path)) {
                if (debug_) LOG_DEBUG("fs_iter: %s\n", d->path.c_str());
                PushUploadEvent(d->path, d->isDirectory, d->size);
            }
            ++d;
        } else if (order < 0) {  // in the database only
            if (scope.Takes(b->path)) {
                if (debug_) LOG_DEBUG("db_iter: %s\n", b->path.c_str());
                HandleDatabaseOnly(*b, prefer_download);
            }
            ++b;
        } else {
            if (scope.Takes(d->path)) CompareSamePath(*d, *b, prefer_download);
            ++d;
            ++b;
        }
    }
}

void Expander::CompareSamePath(const Item& disk, const Item& db, bool prefer_download) {
    // Two directories at the same path need nothing; their contents are compared entry by entry.
    if (disk.isDirectory && db.isDirectory) {
        if (debug_) LOG_DEBUG("CompareFileList: skipping '%s' ...\n", disk.path.c_str());
        return;
    }
    if (!disk.isDirectory && !db.isDirectory) {
        // Equal mtime and size are enough for trusted records. ContentUnchanged adds a checksum
        // only for paths in untrusted_.
        if (disk.mtime == db.mtime && disk.size == db.size && ContentUnchanged(disk.path)) {
            if (debug_) LOG_DEBUG("CompareFileList: skipping '%s' ...\n", disk.path.c_str());
            return;
        }
        if (debug_) LOG_DEBUG("CompareFileList: '%s' is locally modified ...\n", disk.path.c_str());
        PushUploadEvent(disk.path, false, disk.size);
        return;
    }
    // A file on one side, a directory on the other.
    PushUploadEvent(disk.path, disk.isDirectory, disk.size);
    // On a type mismatch the disk side is always uploaded; the database side is fetched back only
    // at start-up.
    if (prefer_download) PushDownloadEvent(db.path, db.isDirectory);
}

bool Expander::FindUntrustedRecords(const std::string& root) {
    untrusted_.clear();
    // Records for which WeakCheckTrusted fails are collected by path. A listing failure abandons
    // the rescan.
    const int listed = FileEventDB::forEachFileCommit(root, [this](const ClientFileEventInfo& record) {
        if (!WeakCheckTrusted(record)) untrusted_.insert(record.path);
    });
    return listed == 0;
}

bool Expander::ContentUnchanged(const std::string& path) const {
    if (untrusted_.count(path) == 0) return true;
    ClientFileEventInfo record;
    // Without a record the worker decides; an upload event costs it a look.
    if (FileEventDB::getEventInfo(path, record) != 0 || record.syncID == 0) return false;
    std::string checksum;
    // A failed checksum also counts as changed.
    if (WatchFolder(watch_.Path()).Checksum(path, checksum) != LocalResult::kOk) return false;
    if (checksum == record.fileCheckSum) return true;
    LOG_INFO("CompareFileList: '%s' is modified (hash does not match)\n", path.c_str());
    return false;
}

void Expander::HandleDatabaseOnly(const Item& db, bool prefer_download) {
    // At start-up an entry missing from disk is fetched back; otherwise it is removed from the
    // server.
    if (prefer_download) {
        PushDownloadEvent(db.path, db.isDirectory);
    } else {
        PushRemoveEvent(db.path, db.isDirectory);
    }
}

// ---------------------------------------------------------------------------
// Events

void Expander::Push(Event& event, const char* label, bool server) {
    if (debug_) LOG_DEBUG("%s: %s\n", label, event.toString().c_str());
    std::vector<Event>& batch = server ? server_batch_ : local_batch_;
    // The event is moved into the batch, so the caller's copy is left moved-from.
    batch.push_back(std::move(event));
    if (batch.size() >= push_batch_) FlushPushes();
}

// The local batch is handed over before the server batch, and both are cleared after they are
// handed over.
void Expander::FlushPushes() {
    if (!local_batch_.empty()) GetManager()->PushLocalEvents(local_batch_);
    if (!server_batch_.empty()) GetManager()->PushServerEvents(server_batch_);
    local_batch_.clear();
    server_batch_.clear();
}

void Expander::PushUploadEvent(const std::string& path, bool is_dir, uint64_t size) {
    Event event;
    event.type = EV_MODIFY;
    event.flags = DirFlag(is_dir);
    event.path = path;
    // The listing's size, for the UI's bytes to do; the upload reads the
    // file anew.
    event.size = is_dir ? 0 : size;
    Push(event, "PushUploadEvent", false);
}

void Expander::PushRemoveEvent(const std::string& path, bool is_dir) {
    Event event;
    event.type = EV_REMOVE;
    // Marked as inferred: it must not win over a fetch-back still queued.
    event.flags = DirFlag(is_dir) | EV_FLAG_RESCAN;
    event.path = path;
    Push(event, "PushRemoveEvent", false);
}

void Expander::PushDownloadEvent(const std::string& path, bool is_dir) {
    Event event;
    event.type = EV_MODIFY;
    event.flags = EV_FLAG_SERVER | DirFlag(is_dir);
    // Goes to the server batch with the fetch-back sync id.
    event.sync_id = kFetchBackSyncId;
    event.path = path;
    Push(event, "PushDownloadEvent", true);
}

// ---------------------------------------------------------------------------
// Expansion

void Expander::Expand(const std::string& root) {
    DirReader top;
    std::string why;
    // Unlike a rescan, a failed expansion is logged and dropped, never kept for a retry.
    if (watch_.Open(top, why) != 0) {
        LOG_ERROR("ExpandEvent: cannot expand '%s': the watch folder '%s' cannot be listed: %s\n",
                  IsWholeFolder(root) ? kRootPath : root.c_str(), watch_.Path().c_str(), why.c_str());
        return;
    }
    // For the whole folder only its children are pushed; for a subdirectory the root itself is
    // pushed first.
    if (root.empty()) {  // the folder itself is no entry
        ExpandChildren(top, root);
        return;
    }
    DirReader dir;
    std::string uncomposed;
    const int error = RescanRoot::OpenBelow(top, root, dir, &uncomposed);
    if (error == EILSEQ) {
        LOG_WARNING("'%s' is not supported: its name %s\n", PrintableName(watch_.Path() + uncomposed).c_str(),
                    LocalNameStatusText(LOCAL_NAME_NOT_COMPOSED));
        GetManager()->UpdateFileStatusDatabase(uncomposed, true, FSTAT_NOT_SUPPORTED);
        return;
    }
    // A directory removed before its expansion pushes nothing.
    if (error == ENOENT) {
        LOG_ERROR("PushEventCallback: non-existing path: %s, but continue expanding ...\n",
                  (watch_.Path() + root).c_str());
        return;
    }
    if (error != 0) {
        LOG_ERROR("ExpandEvent: cannot open '%s'. %s\n", (watch_.Path() + root).c_str(),
                  SystemErrorText(error).c_str());
        return;
    }
    DirReader::Entry self;
    if (dir.Stat(self) != 0) {
        LOG_ERROR("ExpandEvent: cannot examine '%s'\n", (watch_.Path() + root).c_str());
        return;
    }
    // The root's add goes before its children's, so parents precede their contents in the batch.
    if (PushEventCallback(root, self) != 0) return;
    ExpandChildren(dir, root);
}

// Returns -1 only when PushEventCallback refuses, which stops the whole walk. Read and open errors
// are logged, and the walk goes on.
int Expander::ExpandChildren(DirReader& dir, const std::string& relative) {
    const bool at_top = relative.empty();
    DirReader::Entry entry;
    int more;
    while ((more = dir.Next(entry)) > 0) {
        if (at_top && std::strcmp(entry.name, kWorkingDirectory) == 0) continue;
        const bool is_dir = entry.type == FILE_KIND_DIRECTORY;
        if (!AcceptName(relative, entry.name, is_dir, nullptr)) continue;
        const std::string child_path = relative + "/" + entry.name;
        // Each entry is pushed before its directory is descended, so parents come before children.
        if (PushEventCallback(child_path, entry) != 0) return -1;
        if (!is_dir) continue;
        DirReader sub;
        const int error = sub.OpenChild(dir, entry.name);
        if (error != 0) {
            LOG_ERROR("PushEventCallback: non-existing path: %s, but continue expanding ... (%s)\n",
                      (watch_.Path() + child_path).c_str(), SystemErrorText(error).c_str());
            continue;
        }
        if (ExpandChildren(sub, child_path) != 0) return -1;
    }
    // Adds already pushed from this directory stand; the error does not reach the caller.
    if (more < 0) {
        LOG_ERROR("ExpandEvent: Failed to read directory '%s'. %s\n", (watch_.Path() + relative).c_str(),
                  SystemErrorText(dir.error()).c_str());
    }
    return 0;
}

int Expander::PushEventCallback(const std::string& relative, const DirReader::Entry& entry) {
    // Checked for each entry, so a stop ends a long expansion at the next entry.
    if (IsStopRequested()) {
        LOG_INFO("PushEventCallback: user stopped\n");
        return -1;
    }
    if (relative.empty() || relative == "." || relative == "..") {
        LOG_ERROR("PushEventCallback: invalid path: %s\n", relative.c_str());
        return -1;
    }
    Event event;
    event.type = EV_ADD;
    event.flags = DirFlag(entry.type == FILE_KIND_DIRECTORY);
    event.mtime = entry.mtime;
    event.path = relative;
    if (debug_) LOG_DEBUG("Expander push %s\n", event.toString().c_str());
    // Goes straight into the local batch instead of through Push, with the same flush threshold.
    local_batch_.push_back(std::move(event));
    if (local_batch_.size() >= push_batch_) FlushPushes();
    return 0;
}
