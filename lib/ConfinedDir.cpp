/*
 * Walks a tree by descriptors. StepInto opens, or first makes, one child directory with flags that
 * refuse links. DescriptorPath names an open descriptor through /proc, so calls that only take
 * paths reach the same object.
 */
#include "ConfinedDir.h"

#include "DiskFaults.h"

#include <sys/stat.h>

#include <cerrno>

UniqueFd StepInto(int parent, const std::string& name, bool create, mode_t mode, bool* created) {
    UniqueFd next(openat(parent, name.c_str(), kConfinedDirFlags));
    // Only a missing entry with create set goes on to mkdir; a link or a file there returns the
    // failed descriptor with its errno.
    if (next.valid() || errno != ENOENT || !create) return next;
    if (DiskMkdirAt(parent, name.c_str(), mode) == 0) {
        if (created) *created = true;
    } else if (errno != EEXIST) {
        return UniqueFd();
    }
    return UniqueFd(openat(parent, name.c_str(), kConfinedDirFlags));
}

UniqueFd OpenConfinedDir(const std::string& path) { return UniqueFd(open(path.c_str(), kConfinedDirFlags)); }

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string DescriptorPath(int dir_fd, const std::string& name) { return DescriptorPath(dir_fd) + "/" + name; }
