/*
 * Turns each complete record from the event stream into local events for the sink. HandleRecord
 * first checks for the dropped-events marker. Otherwise Translate parses the record, stops at the
 * watch folder's own removal, sorts the record by kind and by which of its two paths lie under the
 * watch folder, and applies the working-directory, dropped-events and resource-fork rules. A
 * rename is split by PushRename into a remove and an add. Push is the last gate before the sink.
 * IsWatchFolderGone sets watch_gone_, which stays set until TakeWatchGone reads it.
 */
#include "EventTranslator.h"

#include "ErrorCodes.h"
#include "FileEventDB.h"
#include "LocalEventSink.h"
#include "Logger.h"
#include "SyncPath.h"
#include "WorkingDirectory.h"

#include <cstring>

#define LOG_COMPONENT "detector_debug"
#define LOG_UNIT "detector-bsd"

namespace {

constexpr const char* kResourceForkSuffix = "/..namedfork/rsrc";
// Must equal the character count of kResourceForkSuffix, since isResourceForkPath compares exactly
// this many trailing bytes; the two change together.
constexpr size_t kResourceForkSuffixLength = 17;
// The suffix and at least one byte of the file's own path.
constexpr size_t kResourceForkMinLength = kResourceForkSuffixLength + 1;

// Lets PushRename skip building two toString() strings when info logging is off.
bool InfoEnabled() { return Logger::ThresholdOf(LOG_COMPONENT) >= Logger::INFO; }

// By the file-type bits as a whole: a socket or a block device shares the
// directory bit with other bits.
bool IsDirectoryMode(uint32_t mode) { return (mode & kKfsModeTypeMask) == kKfsModeDirectory; }

// For records that carry one path: creating a file or a directory is an add, and any kind not
// listed becomes EV_MODIFY.
int32_t TypeOfSinglePath(uint32_t kind) {
    switch (kind) {
        case FSE_CREATE_FILE:
        case FSE_CREATE_DIR: return EV_ADD;
        case FSE_DELETE: return EV_REMOVE;
        case FSE_RENAME: return EV_RENAME;
        default: return EV_MODIFY;
    }
}

// A relative path of named components: none empty, "." or "..".
bool StaysInWatch(const std::string& path) {
    // Relative paths from GetRelativePath start with '/'. A lone "/" is refused because its only
    // name is empty. "/a/../b" fails on "..", "/a//b" on the empty name between the slashes, and
    // "/a/" on the empty name after the last one.
    if (path.size() < 2 || path[0] != '/') return false;
    for (size_t start = 1;;) {
        const size_t slash = path.find('/', start);
        // With no further slash the name runs to the end of the string.
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Path tests

std::string EventTranslator::GetRelativePath(const std::string& path) const {
    // Precondition: isFromWatch(path). With watch "/w/Sync", "/w/Sync/doc.txt" gives "/doc.txt"
    // and "/w/Sync" itself gives "", which Push later drops.
    return path.substr(m_watch_path.size());
}

// An empty watch path puts nothing in the watch, so every record is skipped while unregistered.
bool EventTranslator::isFromWatch(const std::string& path) const {
    if (path.empty() || m_watch_path.empty()) return false;
    if (path.size() < m_watch_path.size()) return false;
    if (path.compare(0, m_watch_path.size(), m_watch_path) != 0) return false;
    // The boundary check keeps "/w/SyncOther" from counting as under "/w/Sync"; the next byte must
    // be the end or '/'.
    return path.size() == m_watch_path.size() || path[m_watch_path.size()] == '/';
}

bool EventTranslator::isFromWorkingDirectory(const std::string& relative) { return IsInWorkingDirectory(relative); }

bool EventTranslator::isResourceForkPath(const std::string& relative) {
    // The suffix alone (17 bytes) is no fork; at least one byte of the owning file's path must
    // come before it.
    if (relative.size() < kResourceForkMinLength) return false;
    return relative.compare(relative.size() - kResourceForkSuffixLength, kResourceForkSuffixLength,
                            kResourceForkSuffix) == 0;
}

// ---------------------------------------------------------------------------
// Per record

void EventTranslator::HandleRecord(const uint8_t* record, size_t length) {
    // Checked before any parsing: this record only says events were lost, so the whole folder is
    // rescanned.
    if (KfsLoad32(record) == FSE_EVENTS_DROPPED) {
        LOG_CRIT("issue rescan\n");
        sink_.IssueRescan(false);
        return;
    }
    Event event, exchanged;
    // Non-zero means nothing is pushed for this record.
    if (Translate(event, exchanged, record, length) != 0) return;
    if (event.type == EV_RENAME) {
        PushRename(event);
    } else {
        Push(event);
    }
    // The second file of an exchange is pushed after the main event.
    if (!exchanged.IsEmpty()) Push(exchanged);
}

void EventTranslator::EventsLost() {
    LOG_WARNING("events from the event daemon were lost; rescanning the watch folder\n");
    sink_.IssueRescan(false);
}

// Called with an EV_RENAME whose new_path is set; the same event object becomes the remove half.
void EventTranslator::PushRename(Event& event) {
    Event destination = event;
    destination.type = EV_ADD;
    destination.path = event.new_path;
    destination.new_path.clear();
    if (destination.IsDir()) {
        LOG_DEBUG("f.isDir()\n");
        // Same marking that Translate gives a directory moved in from outside.
        destination.flags |= EV_FLAG_EXPAND;
    }
    event.type = EV_REMOVE;
    // Asked before new_path is cleared; clearing it first would pass an empty new name.
    if (sink_.TakeOwnRename(event.path, event.new_path)) {
        // The daemon moved the entry aside itself: the old name is no
        // user's removal, and the worker that moved it has dealt with it.
        LOG_INFO("the daemon's own rename of '%s' to '%s': only the new name is pushed\n", event.path.c_str(),
                 event.new_path.c_str());
        Push(destination);
        return;
    }
    // The remove names only the old path.
    event.new_path.clear();
    if (InfoEnabled()) {
        LOG_INFO("push rename FROM event: %s\n", event.toString().c_str());
        LOG_INFO("push rename TO event: %s\n", destination.toString().c_str());
    }
    // The remove goes before the add, so the old name is gone before the new one appears.
    Push(event);
    Push(destination);
}

// Takes the event by non-const reference because an unsyncable new_path is cleared in place.
void EventTranslator::Push(Event& event) {
    // The empty path is the watch folder itself: never uploaded or removed.
    if (event.path.empty()) {
        LOG_DEBUG("Translate: no event for the watch folder itself\n");
        return;
    }
    // A name that cannot be synced (a control byte, too long) is reported
    // alone: the other half of its rename still goes.
    if (!IsSafeSyncPath(event.path)) {
        sink_.ReportUnsupportedName(event, event.path);
        return;
    }
    // An unsyncable new name is dropped, but the event still goes out under its own path.
    if (!event.new_path.empty() && !IsSafeSyncPath(event.new_path)) event.new_path.clear();
    sink_.PushLocalEvent(event);
}

// ---------------------------------------------------------------------------
// Translate

int EventTranslator::Translate(Event& event, Event& exchanged, const uint8_t* record, size_t length) {
    // Cleared first, so every -1 return and every non-exchange record leave it empty for
    // HandleRecord's IsEmpty test.
    exchanged.Clear();
    const uint32_t type_word = KfsLoad32(record);
    // Only the kind bits select the event; flag bits such as FSE_CONTAINS_DROPPED_EVENTS stay in
    // type_word.
    const uint32_t kind = type_word & FSE_KIND_MASK;
    // Ownership changes are dropped before parsing and produce no report.
    if (kind == FSE_CHOWN) return -1;

    KfsEventArgs args;
    if (ParseEventArguments(record, length, args) != 0) {
        LOG_ERROR("Fatal: failed to parse file system events\n");
        return -1;
    }
    // Checked before Classify, which would turn the watch folder into the empty relative path that
    // Push drops silently.
    if (IsWatchFolderGone(kind, args)) return -1;

    Classified c;
    if (Classify(kind, args, c) != 0) return -1;
    if (!IsSafe(c)) return -1;

    // Records inside the working directory are never pushed. When the directory itself is renamed
    // or removed, it is created again.
    if (isFromWorkingDirectory(c.path)) {
        if ((c.type == EV_RENAME || c.type == EV_REMOVE) && c.path == kWorkingDirectoryName) {
            LOG_DEBUG("Translate: recreating working directory\n");
            EnsureWorkingDirectory(m_watch_path);
        }
        LOG_DEBUG("Translate: skipping working directory events\n");
        return -1;
    }
    // For example, a rename of "/a.txt" into the working directory becomes an EV_REMOVE of
    // "/a.txt"; clearing exchange also keeps exchanged empty.
    if (isFromWorkingDirectory(c.new_path)) {
        // Moved into the working directory: it has left the synced tree.
        c.type = EV_REMOVE;
        c.new_path.clear();
        c.exchange = false;
    }

    uint32_t flags = 0;
    // c.info is the new name's information when the entry moved in, as Classify sets it.
    if (IsDirectoryMode(c.info.mode)) {
        flags |= EV_FLAG_DIR;
        if (c.moved_in) flags |= EV_FLAG_EXPAND;
    }
    if (c.exchange) {
        LOG_WARNING("Translate: ignore modification event '%s' caused by exchangedata\n", c.new_path.c_str());
    }
    // Checked after the working-directory rules, so losses inside that directory cause no rescan.
    if (type_word & FSE_CONTAINS_DROPPED_EVENTS) {
        ReportDroppedEvents(c.path);
        return -1;
    }
    // The fork's path is replaced by its owning file's path, found through the inode; when it
    // can't be found the record is dropped.
    if (isResourceForkPath(c.path) && ResolveResourceFork(c.path, c.info) != 0) return -1;

    event.type = c.type;
    event.flags = flags;
    event.path = c.path;
    event.new_path = c.new_path;
    if (c.exchange) {
        // Both files of an exchange have new content.
        exchanged.type = EV_MODIFY;
        exchanged.flags = IsDirectoryMode(c.exchange_info.mode) ? static_cast<uint32_t>(EV_FLAG_DIR) : 0u;
        exchanged.path = c.new_path;
    }
    return 0;
}

bool EventTranslator::IsWatchFolderGone(uint32_t kind, const KfsEventArgs& args) {
    // Only an exact match of the first path counts; a path below the watch folder is an ordinary
    // event.
    if (m_watch_path.empty() || args.first_path != m_watch_path) return false;
    if (kind != FSE_RENAME && kind != FSE_DELETE) return false;
    LOG_CRIT("Detect syncfolder miss!!\n");
    sink_.SetLastError(-SYNC_ERR_FOLDER_MISSING);
    watch_gone_ = true;
    return true;
}

// For example, a rename from "/tmp/x" to "<watch>/x" becomes an EV_ADD of "/x" with moved_in set,
// and a rename from "<watch>/x" to "/tmp/x" becomes an EV_REMOVE of "/x".
int EventTranslator::Classify(uint32_t kind, const KfsEventArgs& args, Classified& c) const {
    const std::string& a = args.first_path;
    const std::string& b = args.second_path;
    const bool b_in = !b.empty() && isFromWatch(b);
    c.info = args.first_info;

    if (!isFromWatch(a)) {
        if (!b_in) {
            LOG_DEBUG("Translate: skipping out-of-watch events\n");
            return -1;
        }
        c.moved_in = kind == FSE_RENAME;
        c.type = c.moved_in ? EV_ADD : EV_MODIFY;
        c.path = GetRelativePath(b);
        // A zero mode means no information came with the second path, so the first path's
        // information is kept.
        if (args.second_info.mode != 0) c.info = args.second_info;
        return 0;
    }

    c.path = GetRelativePath(a);
    if (b.empty()) {
        c.type = TypeOfSinglePath(kind);
    } else if (!b_in) {
        c.type = kind == FSE_RENAME ? EV_REMOVE : EV_MODIFY;
    } else if (kind == FSE_RENAME) {
        c.type = EV_RENAME;
        c.new_path = GetRelativePath(b);
    } else {
        c.type = EV_MODIFY;
        c.new_path = GetRelativePath(b);
        c.exchange = true;
        c.exchange_info = args.second_info;
    }
    return 0;
}

bool EventTranslator::IsSafe(const Classified& c) const {
    // Kernel paths are canonical; a ".." or an empty component would let a
    // record name something outside the watch folder. A name the daemon
    // cannot sync is no danger: Push reports that half on its own.
    for (const std::string* path : {&c.path, &c.new_path}) {
        // An empty path is the watch folder itself, or no new name, and needs no check.
        if (!path->empty() && !StaysInWatch(*path)) {
            LOG_ERROR("Translate: refusing a path that leaves the watch folder: '%s'\n", path->c_str());
            return false;
        }
    }
    return true;
}

void EventTranslator::ReportDroppedEvents(const std::string& path) {
    // Losses on a fork are only logged.
    if (isResourceForkPath(path)) {
        LOG_WARNING("Translate: events dropped for resource fork. (%s).\n", path.c_str());
        return;
    }
    if (path.empty()) {
        // Lost under the watch folder itself: the whole folder is rescanned.
        LOG_NOTE("Translate: events dropped under the watch folder, rescan it.\n");
        sink_.IssueRescan(false);
        return;
    }
    LOG_NOTE("Translate: events dropped under '%s', rescan directory.\n", path.c_str());
    // Goes through Push, so the rescan path meets the same empty-path and syncable-name checks as
    // any event.
    Event rescan = Event::RescanRequest(path);
    Push(rescan);
}

int EventTranslator::ResolveResourceFork(std::string& path, const kfs_event_arg_finfo& info) const {
    LOG_DEBUG("Translate: detect resource fork modification\n");
    std::string owner;
    // The inode comes from the record's own file information.
    if (FileEventDB::getPathByInode(info.ino, owner) != 0) {
        LOG_INFO("Translate: can't find actual path to access resource fork. ino = %llu\n",
                 static_cast<unsigned long long>(info.ino));
        return -1;
    }
    path = owner;
    return 0;
}
