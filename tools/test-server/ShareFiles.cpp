/*
 * Keeps the share's content as plain files under two directory descriptors that Open sets, one for
 * the share and one for its temporary folder. Each operation resolves a client path through
 * OpenParent, which duplicates the root descriptor and steps through every component but the last.
 * It then acts on the last name relative to that parent with the *at calls. Content enters by
 * renaming a finished temporary file into place. A tree leaves by being renamed into a fresh
 * holding folder under the temporary folder and deleted there. Failures are logged and returned as
 * -1.
 */
#include "ShareFiles.h"

#include "ConfinedDir.h"
#include "FileOp.h"
#include "Logger.h"
#include "SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "share-files"

namespace {

// Used both for directories made on the way by OpenParent and for the one MakeDirectory makes.
constexpr mode_t kDirectoryMode = 0755;
// Name a tree gets inside the holding folder while it is deleted.
constexpr const char* kDoomedName = "doomed";

UniqueFd OpenDirectory(const std::string& path) { return OpenConfinedDir(path); }

// AT_SYMLINK_NOFOLLOW makes a symbolic link to a directory count as not a directory.
bool IsDirectoryAt(int parent, const std::string& name) {
    struct stat info;
    return fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Both the access and the modification time get |mtime| with zero nanoseconds; on failure errno is
// left as utimensat set it.
int SetFileTime(const std::string& path, uint32_t mtime) {
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

// Both directories are opened before the check so that the message can name both; the path of the
// temporary folder is kept as text because RemoveTree passes it to mkdtemp.
int ShareFiles::Open(const std::string& share_dir, const std::string& temp_dir) {
    root_ = OpenDirectory(share_dir);
    temp_ = OpenDirectory(temp_dir);
    temp_path_ = temp_dir;
    if (!root_.valid() || !temp_.valid()) {
        LOG_ERROR("cannot open the share '%s' or its temporary folder '%s': %s\n", share_dir.c_str(),
                  temp_dir.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Duplicating the root gives the caller a descriptor of its own even when the path has one
// component. With {"a","b","c"} the loop steps into a, then b, and returns b's descriptor; a
// failed step ends the loop with an invalid one.
UniqueFd ShareFiles::OpenParent(const Components& components, bool create) const {
    UniqueFd current(dup(root_.get()));
    for (size_t index = 0; current.valid() && index + 1 < components.size(); ++index)
        current = StepInto(current.get(), components[index], create, kDirectoryMode);
    return current;
}

// The source is resolved from the working directory, so |temp_path| may be relative or absolute; a
// file already at the target is replaced by the rename.
int ShareFiles::Install(const std::string& temp_path, const Components& components) const {
    UniqueFd parent = OpenParent(components, true);
    if (!parent.valid() || renameat(AT_FDCWD, temp_path.c_str(), parent.get(), components.back().c_str()) != 0) {
        LOG_ERROR("cannot install '%s' in the share: %s\n", components.back().c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// EEXIST counts as success only when the existing entry is a real directory, so a file or a link
// of that name fails.
int ShareFiles::MakeDirectory(const Components& components) const {
    UniqueFd parent = OpenParent(components, true);
    const std::string& name = components.back();
    if (parent.valid() && (mkdirat(parent.get(), name.c_str(), kDirectoryMode) == 0 ||
                           (errno == EEXIST && IsDirectoryAt(parent.get(), name))))
        return 0;
    LOG_ERROR("cannot make the directory '%s' in the share: %s\n", name.c_str(), SystemErrorText(errno).c_str());
    return -1;
}

// Without the parent there is nothing to remove, so ENOENT means success. Renaming the entry out
// first takes the whole tree out of the share in one step. A missing last name is also success.
// The holding folder, with whatever it holds, is deleted in every case, and its result is ignored.
int ShareFiles::RemoveTree(const Components& components) const {
    UniqueFd parent = OpenParent(components, false);
    if (!parent.valid()) return errno == ENOENT ? 0 : -1;
    // A private holding folder: no other process can own the name the tree
    // is renamed to.
    std::string holder = temp_path_ + "/removeXXXXXX";
    if (!mkdtemp(holder.data())) {
        LOG_ERROR("cannot make a holding folder in '%s': %s\n", temp_path_.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    UniqueFd holder_fd = OpenDirectory(holder);
    int result = 0;
    if (!holder_fd.valid() || renameat(parent.get(), components.back().c_str(), holder_fd.get(), kDoomedName) != 0) {
        result = errno == ENOENT ? 0 : -1;
        if (result != 0) LOG_ERROR("cannot take '%s' out of the share: %s\n", components.back().c_str(),
                                   SystemErrorText(errno).c_str());
    }
    (void)FSRemove(holder);
    return result;
}

// Only the target's missing parents are created; a missing source parent fails the move.
int ShareFiles::Move(const Components& from, const Components& to) const {
    UniqueFd from_parent = OpenParent(from, false);
    UniqueFd to_parent = OpenParent(to, true);
    if (!from_parent.valid() || !to_parent.valid() ||
        renameat(from_parent.get(), from.back().c_str(), to_parent.get(), to.back().c_str()) != 0) {
        LOG_ERROR("cannot move '%s' to '%s': %s\n", from.back().c_str(), to.back().c_str(),
                  SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Non-blocking so that a fifo someone left in the tree cannot hold the
// thread; a regular file reads the same either way.
UniqueFd ShareFiles::OpenFile(const Components& components) const {
    UniqueFd parent = OpenParent(components, false);
    if (!parent.valid()) return parent;
    // O_NOFOLLOW makes a symbolic link as the last name fail to open.
    UniqueFd file(openat(parent.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    // The check runs on the opened descriptor, so it judges the entry actually opened; anything
    // but a regular file is closed and returned invalid.
    if (file.valid() && (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))) file.reset();
    return file;
}
