/*
 * Opens the watch folder for a rescan, checking that it is still the daemon's folder, and opens
 * directories below it one name at a time. The constructor tries an Open at once so the folder's
 * identity is pinned early; a failure there is ignored, and the first later successful Open pins
 * it instead. OpenBelow starts from a root that Open returned.
 */
#include "RescanRoot.h"

#include "LocalName.h"
#include "SyncPath.h"
#include "SystemError.h"
#include "WatchFolderGuard.h"

#include <cerrno>
#include <utility>
#include <vector>

RescanRoot::RescanRoot(std::string path) : path_(std::move(path)) {
    DirReader root;
    std::string ignored;
    Open(root, ignored);
}

int RescanRoot::Open(DirReader& root, std::string& why) {
    const int error = root.OpenPath(path_);
    if (error != 0) {
        why = error == ENOENT ? "it is missing" : "it cannot be opened: " + SystemErrorText(error);
        return -1;
    }
    WatchFolderGuard& guard = WatchFolderGuard::Instance();
    if (!guard.Check(root.Fd(), &why)) return -1;
    // The daemon's marker tells its folder; only without one does the
    // folder first seen stand for it.
    if (guard.IsConfigured()) return 0;
    DirReader::Entry self;
    uint64_t device = 0;
    uint64_t inode = 0;
    const int stat_error = root.Stat(self, &device, &inode);
    if (stat_error != 0) {
        why = "it cannot be examined: " + SystemErrorText(stat_error);
        return -1;
    }
    // Without a marker, the first successful check pins device and inode, and every later Open
    // must find the same pair.
    if (!registered_) {
        registered_ = true;
        device_ = device;
        inode_ = inode;
        return 0;
    }
    if (device != device_ || inode != inode_) {
        why = "it is not the folder the daemon started with (a file system was mounted or unmounted there, "
              "or the folder was made again)";
        return -1;
    }
    return 0;
}

int RescanRoot::OpenBelow(const DirReader& root, const std::string& relative, DirReader& dir,
                           std::string* uncomposed) {
    std::vector<std::string> components;
    if (!SplitSyncPath(relative, components)) return EINVAL;
    DirReader current;
    const DirReader* parent = &root;
    std::string reached;
    for (const std::string& component : components) {
        DirReader next;
        const int error = next.OpenChild(*parent, component.c_str());
        // Only a missing component is checked for an uncomposed twin; the reported path is what
        // was reached so far plus the twin's actual name, e.g. "/a/" followed by the twin found
        // for "b".
        if (error == ENOENT) {
            std::string actual;
            if (FindUncomposedTwin(parent->Fd(), component, &actual)) {
                if (uncomposed != nullptr) *uncomposed = reached + "/" + actual;
                return EILSEQ;
            }
        }
        if (error != 0) return error;
        reached += "/" + component;
        current = std::move(next);
        parent = &current;
    }
    dir = std::move(current);
    return 0;
}
