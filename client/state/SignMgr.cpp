/*
 * Implements the signature store over the one folder path kept in m_SignFolderPath. Removal and
 * capture marking first pass IsInsideFolder, which accepts only a direct child whose parent is the
 * folder, matched by name or by canonical path. They then act through lstat or utimensat without
 * following a final link. capturedAt reads a regular file's modification time back as the capture
 * time. Until initialize has run, the folder path is empty and IsInsideFolder refuses every path.
 */
#include "SignMgr.h"

#include "FileOp.h"
#include "Logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#define LOG_COMPONENT "sign_mgr_debug"
#define LOG_UNIT "sign-mgr"

std::string SignMgr::m_SignFolderPath;

namespace {

// The canonical form of an existing directory, or empty.
std::string CanonicalDirectory(const std::string& path) {
    // realpath with a null buffer returns allocated memory, which the free deleter releases. A
    // failure, such as a missing directory, gives an empty string that no canonical folder equals.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

int SignMgr::initialize(const std::string& folder) {
    m_SignFolderPath = folder;
    FSMKDir(folder, true);
    LOG_DEBUG("Sign Manager has been initialized with location %s\n", folder.c_str());
    return 0;
}

// The file's own directory, with every link and ".." resolved, must be the
// signature folder itself.
bool SignMgr::IsInsideFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Relative paths are refused. For "/sig/ab", slash is 4, name is "ab" and parent is "/sig".
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    // A slash at position 0 means the parent is the root, so "/x" gives "/".
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    // Named by the folder's own path, the parent is the folder whatever its
    // links resolve to: the signatures the daemon writes take no lookups.
    if (parent == m_SignFolderPath) return true;

    // Both sides are resolved only when the names differ. If the folder "/a/sig" links to
    // "/b/sig", then a path "/b/sig/x" has a parent that canonicalises to the same "/b/sig".
    const std::string folder = CanonicalDirectory(m_SignFolderPath);
    return !folder.empty() && CanonicalDirectory(parent) == folder;
}

int SignMgr::removeSignature(const std::string& path) {
    if (path.empty()) return 0;
    if (!IsInsideFolder(path)) {
        LOG_ERROR("remove_signature: '%s' is not inside the signature folder '%s'; left in place\n",
                  path.c_str(), m_SignFolderPath.c_str());
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // A file that is already gone counts as removed.
        if (errno == ENOENT) return 0;
        LOG_ERROR("remove_signature: cannot examine '%s': %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // lstat does not follow links, so a symbolic link in the folder is refused here rather than
    // deleted through.
    if (!S_ISREG(st.st_mode)) {
        LOG_ERROR("remove_signature: '%s' is not a regular file; left in place\n", path.c_str());
        return -1;
    }
    if (FSRemove(path, false) != 0) {
        LOG_ERROR("remove_signature: failed to delete '%s'\n", path.c_str());
        return -1;
    }
    return 0;
}

int SignMgr::markCaptured(const std::string& path, const std::optional<timespec>& when) {
    if (path.empty()) return -1;
    if (!IsInsideFolder(path)) {
        LOG_ERROR("markCaptured: '%s' is not inside the signature folder '%s'; left alone\n", path.c_str(),
                  m_SignFolderPath.c_str());
        return -1;
    }
    // An absent time becomes {0, 0}, the epoch. Access and modification times are both set to it.
    const timespec at = when.value_or(timespec{0, 0});
    const timespec times[2] = {at, at};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself, never those of its target.
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG_WARNING("markCaptured: cannot set the time of '%s': %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

bool SignMgr::capturedAt(const std::string& path, timespec& when) {
    struct stat st;
    // lstat means a link, even one to a regular file, reads as not there.
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    when = st.st_mtim;
    return true;
}
