/*
 * Writes the new content to a uniquely named temporary file beside the target, sets its mode,
 * flushes and closes it, then renames it over the target. A TempName guard created right after the
 * file exists unlinks it on every early return, and it is told to keep the name only after the
 * rename succeeds, when that name no longer exists.
 */
#include "AtomicFile.h"

#include "DiskFaults.h"
#include "FdIo.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr const char* kTempSuffix = ".XXXXXX";

// Removes the temporary file unless it was renamed into place.
class TempName {
public:
    explicit TempName(std::string path) : path_(std::move(path)) {}
    ~TempName() {
        if (!kept_) {
            // The unlink must not overwrite the errno of the step that failed, which the caller
            // reads.
            const int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    void Keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

int WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
    std::string temp = path + kTempSuffix;
    UniqueFd fd(DiskMkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return -1;
    TempName guard(temp);
    // Set the bits before any content exists, whatever the umask allowed.
    if (::fchmod(fd.get(), mode) != 0) return -1;
    if (!WriteAll(fd.get(), content)) return -1;
    if (::fsync(fd.get()) != 0) return -1;
    // release() hands the descriptor out of UniqueFd so it is not closed twice, and a failing
    // close is reported instead of being lost in a destructor.
    if (::close(fd.release()) != 0) return -1;
    if (DiskRenameAt(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str()) != 0) return -1;
    guard.Keep();
    return 0;
}
