#include "LockFile.h"

#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace {

constexpr mode_t kLockFileMode = 0600;
// A process id in decimal and a line feed fit easily.
constexpr size_t kHolderTextMax = 32;

}  // namespace

LockFile::Result LockFile::Acquire(int dir_fd, const std::string& name, bool create) {
    Release();
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    UniqueFd fd(openat(dir_fd, name.c_str(), flags, kLockFileMode));
    if (!fd) return Result::kFailed;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Result::kHeld : Result::kFailed;
    }
    // Only the holder writes, so the text is never torn by another.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the holder's name is missing.
    }
    fd_ = std::move(fd);
    return Result::kLocked;
}

std::string LockFile::HolderOf(int dir_fd, const std::string& name) {
    UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::string();
    char text[kHolderTextMax];
    const ssize_t n = pread(fd.get(), text, sizeof(text), 0);
    std::string holder;
    for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i) holder += text[i];
    return holder;
}
