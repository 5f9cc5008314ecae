/*
 * Wraps a directory stream opened from a descriptor. OpenPath and OpenChild fill it through Adopt.
 * Next reads entries and examines each one with fstatat relative to the stream's descriptor, and
 * Stat examines the directory itself. FillFromStat turns either status into an Entry, and each
 * failure is kept in error_ as its system error number.
 */
#include "DirReader.h"

#include "UniqueFd.h"
#include "WireTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void FillFromStat(const struct stat& st, DirReader::Entry& entry) {
    entry.type = FSKindOfMode(st.st_mode);
    entry.mtime = ClampWireTime(st.st_mtime);
    // A directory's size is reported as 0 whatever st_size holds.
    entry.size = entry.type == FILE_KIND_DIRECTORY ? 0 : static_cast<uint64_t>(st.st_size);
}

// Takes over a freshly opened descriptor as a directory stream: 0 or the
// system error number of the open or of fdopendir.
int Adopt(UniqueFd fd, UniqueDir& dir) {
    // The open's own failure left errno set, so that number is returned.
    if (!fd) return errno;
    dir.reset(fdopendir(fd.get()));
    if (!dir) return errno;
    // Once fdopendir succeeds the stream owns the descriptor, and releasing it keeps UniqueFd from
    // closing it a second time; on failure UniqueFd still closes it.
    fd.release();
    return 0;
}

}  // namespace

int DirReader::OpenPath(const std::string& path) {
    // The old stream is closed first, so a failed open leaves the reader closed.
    dir_.reset();
    error_ = Adopt(UniqueFd(open(path.c_str(), kDirOpenFlags)), dir_);
    return error_;
}

int DirReader::OpenChild(const DirReader& parent, const char* name) {
    dir_.reset();
    if (!parent.IsOpen()) {
        error_ = EBADF;
        return error_;
    }
    error_ = Adopt(UniqueFd(openat(parent.Fd(), name, kDirOpenFlags | O_NOFOLLOW)), dir_);
    return error_;
}

int DirReader::Fd() const { return dir_ ? dirfd(dir_.get()) : -1; }

int DirReader::Next(Entry& entry) {
    if (!dir_) {
        error_ = EBADF;
        return -1;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared here, tells
        // the two apart.
        errno = 0;
        const struct dirent* raw = readdir(dir_.get());
        if (raw == nullptr) {
            if (errno == 0) return 0;
            error_ = errno;
            return -1;
        }
        if (IsDotEntry(raw->d_name)) continue;
        struct stat st;
        if (fstatat(dirfd(dir_.get()), raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            error_ = errno;
            return -1;
        }
        entry.name = raw->d_name;
        FillFromStat(st, entry);
        return 1;
    }
}

int DirReader::Stat(Entry& entry, uint64_t* device, uint64_t* inode) const {
    struct stat st;
    if (!dir_ || fstat(dirfd(dir_.get()), &st) != 0) return dir_ ? errno : EBADF;
    // The directory itself is given no name.
    entry.name = nullptr;
    FillFromStat(st, entry);
    if (device != nullptr) *device = static_cast<uint64_t>(st.st_dev);
    if (inode != nullptr) *inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}
