#include "CriticalSection.h"

#include "Logger.h"
#include "SystemError.h"

#include <sys/file.h>

#include <cerrno>

#define LOG_COMPONENT "utility_debug"
#define LOG_UNIT "utility"

namespace {

// flock rather than fcntl locks: flock conflicts between separate opens of
// the file even inside one process, and closing another descriptor of the
// same file does not drop it.
bool LockFile(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        LOG_ERROR("flock(%d) failed: %s\n", fd, SystemErrorText(errno).c_str());
        return false;
    }
    return true;
}

}  // namespace

CriticalSection::CriticalSection(std::mutex& mutex) : mutex_(&mutex) {}

CriticalSection::CriticalSection(int fd) : fd_(fd) {}

CriticalSection::~CriticalSection() { end(); }

void CriticalSection::start() {
    if (entered_) return;
    if (mutex_) {
        lock(*mutex_);
    } else if (!LockFile(fd_, LOCK_EX)) {
        // Not entered: end() must not release a lock this holder never got.
        return;
    }
    entered_ = true;
    LOG_DEBUG("entering critical section\n");
}

void CriticalSection::end() {
    if (!entered_) return;
    LOG_DEBUG("leaving critical section\n");
    if (mutex_) {
        unlock(*mutex_);
    } else {
        unlock(fd_);
    }
    entered_ = false;
}

void CriticalSection::lock(std::mutex& mutex) { mutex.lock(); }

void CriticalSection::unlock(std::mutex& mutex) { mutex.unlock(); }

void CriticalSection::lock(int fd) { (void)LockFile(fd, LOCK_EX); }

void CriticalSection::unlock(int fd) { (void)LockFile(fd, LOCK_UN); }
