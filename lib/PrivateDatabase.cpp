#include "PrivateDatabase.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

constexpr mode_t kDatabaseMode = 0600;
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;
const char* const kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};

bool IsFileName(const std::string& path) {
    return !path.empty() && path[0] != ':' && path.compare(0, 5, "file:") != 0;
}

// Takes the group and other bits off an existing file; a missing one is fine.
// By name, never through a descriptor of our own: closing one would drop
// the locks SQLite holds on the file in this process.
int Tighten(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode) || (st.st_mode & kOthersBits) == 0) return 0;
    return chmod(path.c_str(), st.st_mode & ~kOthersBits & 07777);
}

}  // namespace

int KeepDatabasePrivate(const std::string& path) {
    if (!IsFileName(path)) return 0;
    UniqueFd created(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDatabaseMode));
    if (created) return fchmod(created.get(), kDatabaseMode);
    if (errno != EEXIST) return -1;
    int result = 0;
    for (const char* suffix : kCompanionSuffixes) {
        if (Tighten(path + suffix) != 0) result = -1;
    }
    return result;
}
