// The task that serves the task manager's expand requests:
// - expansion: a directory moved into the watch folder arrives as one event;
//   every entry inside it is reported as added, the directory first;
// - rescan: a subtree of the disk is compared with the same subtree of the
//   event database, and every difference becomes an upload, a removal or
//   (at start-up, which prefers the server's copy of what is missing
//   locally) a download.
// It transfers nothing itself: its output is events for the workers.
//
// A rescan never turns an incomplete listing into removals: a watch folder
// that is missing, unreadable or not the daemon's own abandons the rescan
// (error -17), and what could not be listed takes no part in the comparison
// (RescanScope). An abandoned rescan is asked again by itself once the
// folder is back (and at a growing interval for other causes, or at once on
// resume); a start-up rescan keeps fetching back what is missing.
#pragma once

#include "DirReader.h"
#include "Event.h"
#include "FileList.h"
#include "RescanScope.h"
#include "Task.h"
#include "RescanRoot.h"

#include <atomic>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

class Expander : public Task {
public:
    // Idle wait between looks at an empty expand queue.
    static constexpr int kIdleSeconds = 1;

    Expander(TaskManager* manager, const std::string& watch_folder);
    ~Expander() override;

    // Raises the stop flag first, so a long rescan or expansion ends at its
    // next check and the thread can be joined.
    int Stop() override;
    // An abandoned rescan is tried again at once.
    int Resume() override;

    // One expand request: an expansion, or a rescan with the rescan flag.
    void ExpandEvent(const Event& event);

    // Adds the contents of the open directory `dir` (at `relative`, "" for
    // the watch folder itself), recursively, under node `index`. What cannot
    // be listed, and names that are not supported, are recorded in `scope`.
    // 0, or -1 when `dir` itself could not be read to its end.
    int BuildLocalFileList(DirReader& dir, const std::string& relative, int index, FileList& list,
                           RescanScope& scope);
    // The merge of the two walks, from the greatest path down.
    void CompareFileList(const FileList& disk, const FileList& db, bool prefer_download,
                         const RescanScope& scope = RescanScope());
    // Reports one entry of an expansion as added; -1 stops the walk.
    int PushEventCallback(const std::string& relative, const DirReader::Entry& entry);

    // These gather the event for the next batch (see SetPushBatch).
    void PushUploadEvent(const std::string& path, bool is_dir, uint64_t size = 0);
    void PushRemoveEvent(const std::string& path, bool is_dir);
    void PushDownloadEvent(const std::string& path, bool is_dir);

    bool IsStopRequested() const { return m_stop.load(std::memory_order_relaxed); }

    // Events reach the task manager in batches of this many (and at the end
    // of each request), in their order within each queue: their "syncing"
    // rows then take one transaction per batch.
    void SetPushBatch(size_t events) { push_batch_ = events == 0 ? 1 : events; }
    // Hands the events gathered so far to the task manager.
    void FlushPushes();

protected:
    void DoTask() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class RescanEnd {
        kDone,
        // Abandoned for a cause that passes (the folder away, the database
        // busy): asked again later.
        kAbandoned,
        // Abandoned for the subtree's own state; the next change there asks
        // again.
        kRefused,
    };

    RescanEnd Rescan(const Event& event);
    // Keeps an abandoned rescan to be asked again; one kept already and the
    // new one become one rescan of the whole folder.
    void KeepAbandoned(const Event& event);
    // Runs the kept rescan when it is due and the folder can be opened.
    void RetryAbandoned();
    // Opens the rescanned directory and lists it: kDone when it was listed.
    // A subtree that no longer exists lists as empty.
    RescanEnd ListDisk(const std::string& root, FileList& disk, RescanScope& scope);
    void Expand(const std::string& root);
    // -1 when the walk was stopped.
    int ExpandChildren(DirReader& dir, const std::string& relative);

    // Whether an entry's name can be synced; otherwise the entry is reported
    // as not supported and, in a rescan, kept out of the comparison.
    bool AcceptName(const std::string& relative, const char* name, bool is_dir, RescanScope* scope);
    // Keeps the composed forms of the names refused in the directory at
    // `relative` (node `index`) out of the comparison, unless such a name
    // is on disk as well.
    void KeepComposedTwins(const std::vector<std::string>& refused, const std::string& relative, int index,
                           const FileList& list, RescanScope& scope);
    void CompareSamePath(const FileList::reverse_iterator::Item& disk, const FileList::reverse_iterator::Item& db,
                         bool prefer_download);
    // Notes the files below `root` whose records' size and time cannot be
    // trusted (WeakCheckTrusted): only those are read by ContentUnchanged.
    // False when the database cannot be listed.
    bool FindUntrustedRecords(const std::string& root);
    // Same size and time on both sides: whether the content is the one
    // recorded too. The checksum is read only for an untrusted record.
    bool ContentUnchanged(const std::string& path) const;
    void HandleDatabaseOnly(const FileList::reverse_iterator::Item& db, bool prefer_download);
    void Push(Event& event, const char* label, bool server);
    // CompareFileList without the final flush.
    void CompareLists(const FileList& disk, const FileList& db, bool prefer_download, const RescanScope& scope);

    // Written by the thread that stops the task, read by the expander's.
    std::atomic<bool> m_stop{false};
    RescanRoot watch_;
    bool debug_;
    // Set by each rescan before its comparison; few in the common case.
    std::unordered_set<std::string> untrusted_;
    size_t push_batch_;
    // Gathered for the next push, in the order they were found.
    std::vector<Event> local_batch_;
    std::vector<Event> server_batch_;
    // Set by the thread that resumes the task: the kept rescan is due.
    std::atomic<bool> retry_now_{false};
    // The rescan kept to be asked again, and when.
    bool has_abandoned_ = false;
    Event abandoned_;
    Clock::time_point retry_at_;
    std::chrono::milliseconds retry_wait_;
    // The last rescan was abandoned because of the watch folder (-17).
    bool folder_trouble_ = false;
};
