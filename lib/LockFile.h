// An exclusive advisory lock on a file, held while the object lives (or
// until Release). The holder writes its process id into the file, so that
// a refused process can tell who holds it.
#pragma once

#include "UniqueFd.h"

#include <fcntl.h>

#include <string>

class LockFile {
public:
    enum class Result {
        kLocked,
        // Another process holds it.
        kHeld,
        // The file cannot be opened or locked; errno tells why.
        kFailed,
    };

    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Locks |name| inside the directory |dir_fd| (AT_FDCWD for a path),
    // creating it 0600 unless |create| is false (a missing file is then
    // kFailed with ENOENT). Never through a link. A lock already held by
    // this object is released first.
    Result Acquire(int dir_fd, const std::string& name, bool create = true);
    Result Acquire(const std::string& path, bool create = true) { return Acquire(AT_FDCWD, path, create); }
    void Release() { fd_.reset(); }
    bool IsLocked() const { return fd_.valid(); }

    // The process id the holder of |name| inside |dir_fd| wrote, or "".
    static std::string HolderOf(int dir_fd, const std::string& name);

private:
    UniqueFd fd_;
};
