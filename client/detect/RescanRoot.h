// The watch folder as rescans and expansions open it. A file system
// unmounted from under it (leaving the empty mount point) or mounted over it,
// or a folder removed and made again, is not the daemon's folder, and a
// rescan of it would take every synced entry for removed: the daemon's
// marker tells its folder (WatchFolderGuard); without one, the folder found
// first is registered by its device and inode. Directories below
// it are opened one component at a time, never through a link.
#pragma once

#include "DirReader.h"

#include <cstdint>
#include <string>

class RescanRoot {
public:
    // Registers the folder at `path` if it is there now; otherwise the first
    // successful Open does.
    explicit RescanRoot(std::string path);

    const std::string& Path() const { return path_; }

    // 0, or -1 with `why` telling what is wrong (missing, unreadable, not
    // the registered folder).
    int Open(DirReader& root, std::string& why);

    // Opens the directory at `relative` ("/a/b") below the opened watch
    // folder. 0 or the system error number of the first component that
    // failed; EILSEQ when a component is missing under its composed name but
    // present under an uncomposed one, whose path then goes to `uncomposed`.
    static int OpenBelow(const DirReader& root, const std::string& relative, DirReader& dir,
                         std::string* uncomposed = nullptr);

private:
    std::string path_;
    bool registered_ = false;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};
