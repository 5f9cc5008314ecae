/*
 * Drives the watch tree, the move pairer and the modify throttle from raw inotify events.
 * ReadEvents splits each read buffer into events, and HandleEvent turns each one into an FsChange
 * pushed onto the pairer's queue or, for a write to a file, into an armed throttle entry.
 * TakeReady adds the throttled writes that are due, releases what the pairer allows, and turns
 * directories moved out into TreeGone changes. Watches follow the changes: new directories are
 * added, moved ones remapped, departed ones removed, and SetRoots adds or prunes whole trees.
 */
#include "InotifyMapper.h"

#include "Logger.h"
#include "PathInfo.h"
#include "SystemError.h"
#include "TreePath.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "fsevent_daemon_debug"
#define LOG_UNIT "fsevent-daemon"

namespace {

// Room for many events per read; each is at most a header and a name.
constexpr size_t kReadBufferSize = 64 * 1024;
// Reads per pass: under a flood the clients are served in between.
constexpr int kMaxReadsPerPass = 16;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

InotifyMapper::InotifyMapper(const Settings& settings)
    : tree_(settings.max_watches), pairer_(settings.pair_window), throttle_(settings.modify_interval) {}

bool InotifyMapper::Open() { return tree_.Open(); }

// Only roots not watched before are added; with false, as for a move in, only the directories that
// cannot be watched come back and are queued.
void InotifyMapper::SetRoots(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (Contains(roots_, root)) continue;
        std::vector<FsChange> unwatchable;
        tree_.AddTree(root, false, unwatchable);
        PushAll(unwatchable);
    }
    // Pruning runs only when some old root is missing from the new list, and only after roots_
    // holds that list.
    const bool dropped = std::any_of(roots_.begin(), roots_.end(),
                                     [&](const std::string& root) { return !Contains(roots, root); });
    roots_ = roots;
    if (dropped) tree_.Prune(roots_);
}

void InotifyMapper::ReadEvents(Clock::time_point now) {
    alignas(inotify_event) char buffer[kReadBufferSize];
    // A retry after EINTR also counts as one of the reads.
    for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
        const ssize_t count = read(tree_.fd(), buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) continue;
        // Zero bytes or EAGAIN means the queue is drained for now.
        if (count <= 0) {
            if (count < 0 && errno != EAGAIN) LOG_ERROR("read(inotify): %s\n", SystemErrorText(errno).c_str());
            return;
        }
        // The loop stops when less than a header is left, so a partial header is never copied.
        for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(count);) {
            inotify_event event;
            memcpy(&event, buffer + at, sizeof(event));
            const size_t name_room = std::min<size_t>(event.len, static_cast<size_t>(count) - at - sizeof(event));
            // The kernel pads the name with zero bytes.
            const char* name = buffer + at + sizeof(event);
            HandleEvent(event, std::string(name, strnlen(name, name_room)), now);
            // For example, a 16-byte header with len 16 moves at from 0 to 32.
            at += sizeof(event) + event.len;
        }
    }
}

void InotifyMapper::HandleEvent(const inotify_event& event, const std::string& name, Clock::time_point now) {
    // Overflow is checked before the watch lookup, since it is not tied to any watch.
    if (event.mask & IN_Q_OVERFLOW) {
        OnOverflow();
        return;
    }
    const std::string* watched = tree_.PathOf(event.wd);
    // Events of a watch no longer in the tree are dropped.
    if (watched == nullptr) return;
    if (event.mask & IN_IGNORED) {
        // IN_IGNORED says the kernel has removed the watch, so only the mapping is forgotten.
        tree_.Forget(event.wd);
        return;
    }
    // A copy, because the handlers below may change the tree that watched points into.
    const std::string dir = *watched;
    // An empty name means the event concerns the watched directory itself.
    if (name.empty()) {
        HandleSelf(event.mask, dir);
        return;
    }
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    // Joining under "/" avoids a double slash: "/" and "etc" give "/etc".
    const std::string path = dir == "/" ? dir + name : dir + "/" + name;
    // Only the first matching bit of this chain is handled.
    if (event.mask & IN_CREATE) {
        OnCreate(path, is_dir);
    } else if (event.mask & IN_MODIFY) {
        if (!is_dir) throttle_.Modified(path, now);
    } else if (event.mask & IN_CLOSE_WRITE) {
        // The close reports the content itself, so any pending interval report for the path is
        // dropped.
        throttle_.Forget(path);
        pairer_.Push(FsChange::Single(FSE_CONTENT_MODIFIED, path, InfoOf(path, is_dir)));
    } else if (event.mask & IN_ATTRIB) {
        pairer_.Push(FsChange::Single(FSE_STAT_CHANGED, path, InfoOf(path, is_dir)));
    } else if (event.mask & IN_DELETE) {
        throttle_.Forget(path);
        pairer_.Push(FsChange::Single(FSE_DELETE, path, GoneInfo(is_dir)));
    } else if (event.mask & IN_MOVED_FROM) {
        throttle_.Forget(path);
        pairer_.PushMoveFrom(event.cookie, path, is_dir, now);
    } else if (event.mask & IN_MOVED_TO) {
        OnMovedTo(event.cookie, path, is_dir);
    }
}

void InotifyMapper::HandleSelf(uint32_t mask, const std::string& dir) {
    if (mask & IN_DELETE_SELF) {
        // The kernel drops the watch itself (IN_IGNORED follows).
        pairer_.Push(FsChange::TreeGone(dir));
    } else if ((mask & IN_MOVE_SELF) && !tree_.IsWatched(ParentOf(dir))) {
        // A watched parent reports the move itself; without one this is a
        // watched folder taken away, and its new place is unknown.
        pairer_.Push(FsChange::TreeGone(dir));
        // The tree's watches are removed along with the folder.
        tree_.RemoveTree(dir);
    }
}

void InotifyMapper::OnCreate(const std::string& path, bool is_dir) {
    if (!is_dir) {
        pairer_.Push(FsChange::Single(FSE_CREATE_FILE, path, InfoOf(path, false)));
        return;
    }
    // The directory's own record is queued before the entries found in it.
    pairer_.Push(FsChange::Single(FSE_CREATE_DIR, path, InfoOf(path, true)));
    // Entries made before the watch was in place are reported from the
    // listing (mkdir -p, a tree unpacked at once).
    std::vector<FsChange> found;
    tree_.AddTree(path, true, found);
    PushAll(found);
}

void InotifyMapper::OnMovedTo(uint32_t cookie, const std::string& path, bool is_dir) {
    const kfs_event_arg_finfo info = InfoOf(path, is_dir);
    std::string from;
    // A waiting move-from with the same cookie makes this a rename inside the watched trees.
    if (pairer_.CompleteMove(cookie, path, info, from)) {
        if (is_dir) {
            // Watches below the old path now carry the new one, so later events get the new names.
            tree_.Remap(from, path);
            // A client whose folder was (or lay below) the moved directory
            // has lost it.
            pairer_.Push(FsChange::TreeGone(from));
        }
        return;
    }
    // No move-from waited, so this is a move in from outside; its empty source formats as "/".
    pairer_.Push(FsChange::Rename(std::string(), path, info));
    if (is_dir) {
        // Its content is the client's to enumerate; only the watches are ours.
        std::vector<FsChange> unwatchable;
        tree_.AddTree(path, false, unwatchable);
        PushAll(unwatchable);
    }
}

void InotifyMapper::OnOverflow() {
    LOG_WARNING("the kernel's event queue overflowed; every client rescans\n");
    pairer_.Push(FsChange::EventsDropped());
    // Directories made meanwhile may have gone unwatched.
    for (const std::string& root : roots_) {
        std::vector<FsChange> unwatchable;
        tree_.AddTree(root, false, unwatchable);
        PushAll(unwatchable);
    }
}

void InotifyMapper::PushAll(std::vector<FsChange>& changes) {
    for (FsChange& change : changes) pairer_.Push(std::move(change));
}

std::vector<FsChange> InotifyMapper::TakeReady(Clock::time_point now) {
    std::vector<std::string> due;
    // Due writes join the end of the pairer's queue, after the changes already there.
    throttle_.TakeDue(now, due);
    for (const std::string& path : due) {
        pairer_.Push(FsChange::Single(FSE_CONTENT_MODIFIED, path, InfoOf(path, false)));
    }
    std::vector<FsChange> ready;
    std::vector<MovePairer::MovedOut> moved_out;
    pairer_.TakeReady(now, ready, moved_out);
    // A file moved out needs nothing more than its rename record; a directory loses its watches,
    // and a TreeGone follows the batch for clients whose folder lay inside it.
    for (const MovePairer::MovedOut& gone : moved_out) {
        if (!gone.is_dir) continue;
        tree_.RemoveTree(gone.path);
        ready.push_back(FsChange::TreeGone(gone.path));
    }
    return ready;
}

// The earlier of the two deadlines, or none when neither has one.
std::optional<InotifyMapper::Clock::time_point> InotifyMapper::NextDeadline() const {
    const auto pairing = pairer_.NextDeadline();
    const auto throttled = throttle_.NextDeadline();
    if (!pairing) return throttled;
    if (!throttled) return pairing;
    return std::min(*pairing, *throttled);
}
