/*
 * Mounts a size-capped tmpfs over a test folder and fills it, through one appending filler file,
 * until a chosen amount of space is left. A failed mount leaves mounted_ false and the reason in
 * why_not_, and in that case the destructor does not unmount.
 */
#include "SmallFileSystem.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The demo filter keeps *.tmp files local.
constexpr const char* kFillerName = "/zz-filler.tmp";
// Writes go in pieces of at most this size, and the last piece is cut down to what is still over
// |left_bytes|.
constexpr size_t kFillChunk = 4096;

}  // namespace

SmallFileSystem::SmallFileSystem(const std::string& folder, uint64_t size_bytes)
    : folder_(folder), filler_(folder + kFillerName) {
    const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0700";
    if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not_ = "cannot mount a tmpfs on " + folder_ + ": " + strerror(errno) + " (needs root)";
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

uint64_t SmallFileSystem::FreeBytes() const {
    struct statvfs info;
    if (statvfs(folder_.c_str(), &info) != 0) return 0;
    // The result is the blocks available to unprivileged users times the fragment size; it is 0
    // when statvfs fails.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

bool SmallFileSystem::FillLeaving(uint64_t left_bytes) {
    UniqueFd fd(open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::vector<char> chunk(kFillChunk, 'f');
    // Free space is read again after each write. A full disk (ENOSPC) counts as success, and any
    // other write failure counts as failure.
    while (FreeBytes() > left_bytes) {
        const uint64_t over = FreeBytes() - left_bytes;
        const size_t length = over < chunk.size() ? static_cast<size_t>(over) : chunk.size();
        if (write(fd.get(), chunk.data(), length) <= 0) return errno == ENOSPC;
    }
    return true;
}

// Only the filler is removed; the mount stays.
void SmallFileSystem::Free() { unlink(filler_.c_str()); }
