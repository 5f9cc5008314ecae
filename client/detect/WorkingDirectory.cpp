#include "WorkingDirectory.h"

#include "DaemonStartup.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

int MakeWorkingDirectory(const std::string& watch) {
    const std::string path = watch + kWorkingDirectoryName;
    if (mkdir(path.c_str(), kWorkingDirectoryMode) != 0 && errno != EEXIST) return -1;
    // Through a descriptor of the directory itself: a link put in its place
    // never has its target's mode changed.
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return -1;
    return fchmod(dir.get(), kWorkingDirectoryMode) == 0 ? 0 : -1;
}
