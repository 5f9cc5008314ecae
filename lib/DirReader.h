// Reads one directory through its descriptor. Each entry comes with its kind,
// time and size from the entry itself (fstatat relative to the directory,
// never following a link), and subdirectories are opened relative to it,
// never through a link. A walk built on it stays inside the tree it starts
// in whatever links are planted there, and it costs one status query per
// entry, as `find` does.
#pragma once

#include "FileOp.h"
#include "UniqueDir.h"

#include <cstdint>
#include <string>

class DirReader {
public:
    struct Entry {
        const char* name = nullptr;  // valid until the next call of Next
        int32_t type = FILE_KIND_OTHER;
        uint32_t mtime = 0;
        uint64_t size = 0;
    };

    DirReader() = default;
    DirReader(DirReader&&) = default;
    DirReader& operator=(DirReader&&) = default;

    // Opens a directory by its path; a final link is followed (a configured
    // folder may be one). 0 or the system error number.
    int OpenPath(const std::string& path);
    // Opens the subdirectory `name` of an open directory; a link there is
    // refused (ENOTDIR or ELOOP), as is anything else that is not a
    // directory (ENOTDIR).
    int OpenChild(const DirReader& parent, const char* name);

    // 1 an entry, 0 the end, -1 an error (error() tells which). "." and ".."
    // are skipped, and so is an entry that vanished before it could be
    // examined: it is gone, as if it had been removed a moment earlier.
    int Next(Entry& entry);
    // The directory itself, as fstat sees it. 0 or the system error number.
    int Stat(Entry& entry, uint64_t* device = nullptr, uint64_t* inode = nullptr) const;

    bool IsOpen() const { return dir_ != nullptr; }
    int Fd() const;
    // The system error number of the last failure.
    int error() const { return error_; }

private:
    UniqueDir dir_;
    int error_ = 0;
};
