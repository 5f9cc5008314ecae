#include "WorkingDirectory.h"

#include "DiskFaults.h"
#include "FileOp.h"
#include "Logger.h"
#include "SystemError.h"
#include "UniqueDir.h"
#include "UniqueFd.h"
#include "WatchFolderGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "working-directory"

namespace {

constexpr mode_t kWorkingDirectoryMode = 0700;

int MakePrivateDirectory(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        LOG_WARNING("'%s' is not a directory; replacing it with the working directory\n", path.c_str());
        if (unlink(path.c_str()) != 0) {
            LOG_ERROR("cannot remove '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
            return -1;
        }
    }
    if (DiskMkdirAt(AT_FDCWD, path.c_str(), kWorkingDirectoryMode) != 0 && errno != EEXIST) {
        LOG_ERROR("cannot make the working directory '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    // Through a descriptor of the directory itself: a link put in its place
    // never has its target's mode changed.
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fchmod(dir.get(), kWorkingDirectoryMode) != 0) {
        LOG_ERROR("cannot make the working directory '%s' private: %s\n", path.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

std::vector<std::string> LeftoversIn(const std::string& path) {
    std::vector<std::string> names;
    UniqueDir dir(opendir(path.c_str()));
    if (!dir) return names;
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == kFolderMarkerName || name == kFolderLockName) continue;
        names.push_back(name);
    }
    return names;
}

}  // namespace

int PrepareWorkingDirectory(const std::string& watch_folder) {
    const std::string path = watch_folder + kWorkingDirectoryName;
    if (MakePrivateDirectory(path) != 0) return -1;
    for (const std::string& name : LeftoversIn(path)) {
        const std::string leftover = path + "/" + name;
        LOG_WARNING("removing '%s', left in the working directory by an earlier run\n", leftover.c_str());
        if (FSRemove(leftover) != 0) LOG_ERROR("cannot remove '%s'\n", leftover.c_str());
    }
    return 0;
}

int MakeWorkingDirectory(const std::string& watch_folder) {
    return MakePrivateDirectory(watch_folder + kWorkingDirectoryName);
}

int EnsureWorkingDirectory(const std::string& watch_folder) {
    const std::string path = watch_folder + kWorkingDirectoryName;
    struct stat st;
    const bool missing = lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    if (missing) LOG_NOTE("the working directory '%s' went missing; making it again\n", path.c_str());
    // An existing one left open by an older version is made private too.
    if (MakePrivateDirectory(path) != 0) return -1;
    // The marker and the lock went with it.
    if (missing) WatchFolderGuard::Instance().MarkAgain();
    return 0;
}

bool IsInWorkingDirectory(const std::string& path) {
    const size_t length = std::char_traits<char>::length(kWorkingDirectoryName);
    return path.compare(0, length, kWorkingDirectoryName) == 0 && (path.size() == length || path[length] == '/');
}
