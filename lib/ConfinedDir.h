// Steps through a directory tree one component at a time from a directory
// that is already open, never following a symbolic link, so that a name
// from a peer or a link someone left in the tree cannot lead outside it.
#pragma once

#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/types.h>

#include <string>

// How a directory on such a walk is opened: never through a link.
constexpr int kConfinedDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory |name| directly inside |parent|. When it is missing and
// |create| is set it is made first with |mode| (under the umask) and
// |*created| (when given) becomes true. A symbolic link, a file or
// anything else there fails with errno ELOOP or ENOTDIR.
UniqueFd StepInto(int parent, const std::string& name, bool create, mode_t mode = 0755, bool* created = nullptr);
// Opens a directory the caller names (a configured folder); a final link
// is not followed either.
UniqueFd OpenConfinedDir(const std::string& path);

// A path naming the open descriptor, for calls that only take paths; the
// kernel resolves it to the very object open there, whatever happened to
// its name since.
std::string DescriptorPath(int fd);
// |name| inside the directory open at |dir_fd|. Calls that do not follow
// a final link (rename, unlink, lstat, lchown, utimensat with
// AT_SYMLINK_NOFOLLOW) stay inside that directory through it.
std::string DescriptorPath(int dir_fd, const std::string& name);
