/*
 * Wraps one inotify instance and keeps two maps in step: watch descriptor to path, and path to
 * watch descriptor. AddTree walks a tree with its own stack, watching each directory before
 * listing it. Record settles a descriptor that the kernel hands back for a directory known under
 * an older name. Remap, RemoveTree and Prune act on ranges of the ordered path map, which Subtree
 * finds. Forget drops a watch that the kernel has already removed.
 */
#include "WatchTree.h"

#include "Logger.h"
#include "PathInfo.h"
#include "SystemError.h"
#include "TreePath.h"
#include "UniqueDir.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#define LOG_COMPONENT "fsevent_daemon_debug"
#define LOG_UNIT "fsevent-daemon"

namespace {

// IN_ONLYDIR makes a path that is not a directory fail with ENOTDIR, IN_DONT_FOLLOW keeps symbolic
// links from being followed, and IN_EXCL_UNLINK stops events for children after they are unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry's kind without following a link.
bool IsDirectoryEntry(const std::string& path, const dirent& entry) {
    // When readdir reports the type, it is used as is, so a link to a directory counts as not a
    // directory. Otherwise lstat decides, and a failed lstat counts as not a directory.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

WatchTree::WatchTree(size_t max_watches) : max_watches_(max_watches) {}

bool WatchTree::Open() {
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
        LOG_ERROR("inotify_init1: %s\n", SystemErrorText(errno).c_str());
        return false;
    }
    return true;
}

void WatchTree::AddTree(const std::string& dir, bool report, std::vector<FsChange>& out) {
    // Our own stack: a deep tree must not exhaust the thread's.
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
        // The stack is last in, first out, so the walk goes depth first. A directory is watched
        // before it is listed, so entries made after the listing are still caught by inotify.
        const std::string current = std::move(pending.back());
        pending.pop_back();
        if (Watch(current) < 0) {
            const int err = errno;
            // Gone already: its removal is reported by its parent's watch.
            if (err == ENOENT || err == ENOTDIR) continue;
            LOG_WARNING("cannot watch '%s': %s; its changes are found by a rescan\n", current.c_str(),
                        SystemErrorText(err).c_str());
            // The `continue` skips listing this directory, so nothing below it is watched or
            // reported; the rescan that the flag asks for has to cover its whole subtree.
            out.push_back(FsChange::Single(FSE_CREATE_DIR | FSE_CONTAINS_DROPPED_EVENTS, current,
                                           InfoOf(current, true)));
            continue;
        }
        ScanEntries(current, report, pending, out);
    }
}

int WatchTree::Watch(const std::string& dir) {
    // The limit only blocks new directories. One that is already watched may be watched again,
    // because inotify returns its existing descriptor and adds no watch. For example, with a limit
    // of 2 and 2 watches, a new directory fails with ENOSPC.
    if (max_watches_ != 0 && by_wd_.size() >= max_watches_ && !IsWatched(dir)) {
        errno = ENOSPC;
        return -1;
    }
    const int wd = inotify_add_watch(fd_.get(), dir.c_str(), kWatchMask);
    // A directory watched before, even under another name, comes back with the same descriptor,
    // which is why Record must handle a descriptor it already knows.
    if (wd >= 0) Record(wd, dir);
    return wd;
}

void WatchTree::Record(int wd, const std::string& dir) {
    auto known = by_wd_.find(wd);
    if (known != by_wd_.end()) {
        if (known->second == dir) return;
        // The directory is known by another name: the newer one holds.
        auto old = by_path_.find(known->second);
        // The old path is dropped only if it still points at this descriptor; it may already name
        // a different directory.
        if (old != by_path_.end() && old->second == wd) by_path_.erase(old);
    }
    by_wd_[wd] = dir;
    by_path_[dir] = wd;
}

void WatchTree::ScanEntries(const std::string& dir, bool report, std::vector<std::string>& subdirs,
                            std::vector<FsChange>& out) {
    UniqueDir stream(opendir(dir.c_str()));
    if (!stream) {
        if (errno != ENOENT) {
            LOG_WARNING("cannot list '%s': %s\n", dir.c_str(), SystemErrorText(errno).c_str());
        }
        return;
    }
    // A readdir error ends the loop just like the end of the directory does.
    while (const dirent* entry = readdir(stream.get())) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        const std::string path = dir + "/" + entry->d_name;
        const bool is_dir = IsDirectoryEntry(path, *entry);
        if (report) {
            out.push_back(FsChange::Single(is_dir ? FSE_CREATE_DIR : FSE_CREATE_FILE, path, InfoOf(path, is_dir)));
        }
        if (is_dir) subdirs.push_back(path);
    }
}

const std::string* WatchTree::PathOf(int wd) const {
    auto found = by_wd_.find(wd);
    return found == by_wd_.end() ? nullptr : &found->second;
}

void WatchTree::Forget(int wd) {
    auto found = by_wd_.find(wd);
    if (found == by_wd_.end()) return;
    auto path = by_path_.find(found->second);
    // The path may belong to a newer directory by now.
    if (path != by_path_.end() && path->second == wd) by_path_.erase(path);
    by_wd_.erase(found);
}

std::vector<std::map<std::string, int>::iterator> WatchTree::Subtree(const std::string& dir) {
    std::vector<std::map<std::string, int>::iterator> entries;
    auto self = by_path_.find(dir);
    if (self != by_path_.end()) entries.push_back(self);
    // The trailing slash keeps "/ab" out of the subtree of "/a". Because by_path_ is ordered,
    // every path below `dir` follows lower_bound(prefix) in one run, and the first path outside it
    // ends the loop.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        entries.push_back(it);
    }
    return entries;
}

void WatchTree::Remap(const std::string& from, const std::string& to) {
    std::vector<std::pair<int, std::string>> moved;
    // New paths are worked out before any entry is erased. Record then finds each descriptor's old
    // path already gone from by_path_ and just overwrites it; for example, moving "/a/b" to "/a/c"
    // turns the watch on "/a/b/d" into "/a/c/d".
    for (auto entry : Subtree(from)) moved.emplace_back(entry->second, Rebase(entry->first, from, to));
    for (auto entry : Subtree(from)) by_path_.erase(entry);
    for (const auto& [wd, path] : moved) Record(wd, path);
}

void WatchTree::RemoveTree(const std::string& dir) {
    for (auto entry : Subtree(dir)) Unwatch(entry);
}

void WatchTree::Unwatch(std::map<std::string, int>::iterator entry) {
    const int wd = entry->second;
    inotify_rm_watch(fd_.get(), wd);
    by_wd_.erase(wd);
    by_path_.erase(entry);
}

void WatchTree::Prune(const std::vector<std::string>& roots) {
    for (auto it = by_path_.begin(); it != by_path_.end();) {
        // A directory is kept if it lies under any root. With no roots at all, every watch is
        // removed.
        const bool needed = std::any_of(roots.begin(), roots.end(),
                                        [&](const std::string& root) { return IsUnder(it->first, root); });
        // The successor is taken before Unwatch erases `it`; erasing from a std::map invalidates
        // only the erased iterator.
        auto next = std::next(it);
        if (!needed) Unwatch(it);
        it = next;
    }
}
