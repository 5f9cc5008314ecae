/*
 * Decides, at start-up and again whenever the folder is looked at, whether the folder at the
 * configured path is the daemon's own. Start opens it (making it only on a first start), compares
 * the marker in its working directory with the id remembered in the database folder, and passes
 * the choice to ClaimLocked. ClaimLocked locks the working directory, writes the marker when given
 * an id, and records the folder's device and inode. Check and Available repeat the decision later,
 * skipping the marker read while the same device and inode stand there. All state sits behind one
 * mutex; the methods ending in Locked rely on their callers holding it.
 */
#include "WatchFolderGuard.h"

#include "AtomicFile.h"
#include "FileOp.h"
#include "Logger.h"
#include "SystemError.h"
#include "UniqueFd.h"
#include "WorkingDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "watch-folder"

namespace {

constexpr const char* kIdFileName = "/watch-folder.id";
constexpr mode_t kPrivateFileMode = 0600;
// Sixteen random bytes, written as two hex digits each, give a 32-character id.
constexpr size_t kIdBytes = 16;
// An id is hex text; anything longer is not one of ours.
constexpr size_t kIdTextMax = 64;

// The working directory's name without its leading "/".
const char* WorkingName() { return kWorkingDirectoryName + 1; }

std::string NewId() {
    std::random_device random;
    std::string id;
    for (size_t i = 0; i < kIdBytes; ++i) {
        char hex[3];
        // Each draw is cut to its low byte; hex holds the two digits plus the NUL that snprintf
        // writes.
        snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>(random() & 0xff));
        id += hex;
    }
    return id;
}

// The id held in the file |name| inside |dir_fd|, or "".
std::string ReadIdAt(int dir_fd, const char* name) {
    UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::string();
    char text[kIdTextMax + 1];
    // One byte more than an id may hold is read so that an over-long file is caught: 65 hex digits
    // make id longer than kIdTextMax and the result empty. Reading stops at the first non-hex
    // byte, such as the newline WriteMarkerLocked writes, and a failed read (n of -1) gives "".
    const ssize_t n = read(fd.get(), text, sizeof(text));
    std::string id;
    for (ssize_t i = 0; i < n && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) id += text[i];
    return id.size() > kIdTextMax ? std::string() : id;
}

}  // namespace

WatchFolderGuard& WatchFolderGuard::Instance() {
    // A function-local static, built once on first use; its initialization is thread-safe.
    static WatchFolderGuard guard;
    return guard;
}

void WatchFolderGuard::Configure(const std::string& watch, const std::string& db_folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    configured_ = true;
    watch_ = watch;
    id_file_ = db_folder + kIdFileName;
    // A missing or unreadable id file leaves id_ empty, which makes Start and Check adopt the
    // folder they find.
    id_ = ReadIdAt(AT_FDCWD, id_file_.c_str());
}

bool WatchFolderGuard::IsConfigured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configured_;
}

std::string WatchFolderGuard::WorkingDirectoryPath() const { return watch_ + kWorkingDirectoryName; }

std::string WatchFolderGuard::OtherHolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a folder that has a working directory can be held; none is made
    // to find out.
    UniqueFd working(open(WorkingDirectoryPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!working) return std::string();
    LockFile probe;
    // A local LockFile probes rather than lock_; only a kHeld answer leads to reading the holder,
    // and any other answer gives "".
    if (probe.Acquire(working.get(), kFolderLockName, false) != LockFile::Result::kHeld) return std::string();
    const std::string holder = LockFile::HolderOf(working.get(), kFolderLockName);
    return holder.empty() ? "?" : holder;
}

std::string WatchFolderGuard::ReadMarker(int root_fd) const {
    // Reached through the open root, never through a link at the working directory's name; a
    // working directory that cannot be opened reads as no marker.
    UniqueFd working(openat(root_fd, WorkingName(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!working) return std::string();
    return ReadIdAt(working.get(), kFolderMarkerName);
}

WatchFolderGuard::Outcome WatchFolderGuard::Start(bool has_records, std::string& holder) {
    std::lock_guard<std::mutex> lock(mutex_);
    UniqueFd root(open(watch_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only a folder that is absent, not one that fails to open for another reason, is made, and
    // only while no record exists.
    if (!root && errno == ENOENT && !has_records) {
        // A first start: the folder is the daemon's to make.
        FSMKDir(watch_, true);
        root.reset(open(watch_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root) {
        const int error = errno;
        if (error == ENOENT) {
            LOG_ERROR("the watch folder '%s' is missing; nothing is written there until it is back\n",
                      watch_.c_str());
        } else {
            LOG_ERROR("the watch folder '%s' cannot be opened: %s; nothing is written there until it can\n",
                      watch_.c_str(), SystemErrorText(error).c_str());
        }
        // lost_ makes a later successful Check log that the folder is back.
        lost_ = true;
        return Outcome::kWaiting;
    }

    const std::string marker = ReadMarker(root.get());
    std::string mark;
    // Example: a first start with no id file and no marker takes a NewId; an id file but no
    // records reuses that id as the marker; a marker already in the folder wins over both.
    if (id_.empty() || !has_records) {
        // Nothing synced yet, or synced by a version without markers: the
        // folder found here is the one.
        adopting_ = true;
        mark = !marker.empty() ? marker : !id_.empty() ? id_ : NewId();
    } else if (marker != id_) {
        LOG_ERROR("the watch folder '%s' is not the folder this daemon syncs (%s); nothing is written there until "
                  "that folder is back\n",
                  watch_.c_str(), marker.empty() ? "it holds no marker" : "it holds another marker");
        lost_ = true;
        return Outcome::kWaiting;
    }
    std::string why;
    const Outcome outcome = ClaimLocked(root.get(), mark, &why);
    // On kHeld the other daemon's holder text is read from the lock file, "?" when it left none.
    if (outcome == Outcome::kHeld) {
        UniqueFd working(openat(root.get(), WorkingName(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        holder = working ? LockFile::HolderOf(working.get(), kFolderLockName) : std::string();
        if (holder.empty()) holder = "?";
    } else if (outcome == Outcome::kWaiting) {
        LOG_ERROR("the watch folder '%s' cannot be taken: %s\n", watch_.c_str(), why.c_str());
        lost_ = true;
    } else if (chdir(watch_.c_str()) != 0) {
        LOG_WARNING("cannot enter the watch folder '%s': %s\n", watch_.c_str(), SystemErrorText(errno).c_str());
    }
    return outcome;
}

bool WatchFolderGuard::Check(int root_fd, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!configured_) return true;
    struct stat st;
    if (fstat(root_fd, &st) != 0) {
        if (why != nullptr) *why = "it cannot be examined: " + SystemErrorText(errno);
        return false;
    }
    // The same device and inode as the folder last claimed means the marker need not be read
    // again.
    if (claimed_ && static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_) {
        return true;
    }
    const std::string marker = ReadMarker(root_fd);
    std::string mark;
    // adopting_ stays set from Start until a marker is written, so a marking that failed at start
    // still adopts the next folder seen.
    const bool adopting = id_.empty() || adopting_;
    if (adopting) {
        // Missing at a start after an older version, or not marked yet: the
        // first folder seen is taken, as that version did.
        mark = !marker.empty() ? marker : !id_.empty() ? id_ : NewId();
    } else if (marker != id_) {
        if (why != nullptr) {
            *why = std::string("it is not the folder this daemon syncs (") +
                   (marker.empty() ? "it holds no marker" : "it holds another marker") +
                   "; a file system was mounted or unmounted there, or the folder was made again)";
        }
        claimed_ = false;
        lost_ = true;
        return false;
    }
    std::string problem;
    // Any outcome but kReady, kHeld included, leaves the folder unclaimed.
    if (ClaimLocked(root_fd, mark, &problem) != Outcome::kReady) {
        if (why != nullptr) *why = problem;
        claimed_ = false;
        lost_ = true;
        return false;
    }
    if (adopting) LOG_WARNING("taking '%s' as the watch folder\n", watch_.c_str());
    if (lost_) LOG_WARNING("the watch folder '%s' is back\n", watch_.c_str());
    lost_ = false;
    return true;
}

bool WatchFolderGuard::Available(std::string* why) {
    if (!IsConfigured()) return true;
    UniqueFd root(open(watch_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        if (why != nullptr) {
            *why = errno == ENOENT ? "it is missing" : "it cannot be opened: " + SystemErrorText(errno);
        }
        return false;
    }
    // Check examines this descriptor, so a folder swapped under the path after the open is judged
    // by what was opened.
    return Check(root.get(), why);
}

WatchFolderGuard::Outcome WatchFolderGuard::ClaimLocked(int root_fd, const std::string& id, std::string* why) {
    // Made by path, then opened below root_fd without following a link, so the lock and marker go
    // into the folder root_fd refers to.
    if (MakeWorkingDirectory(watch_) != 0) {
        if (why != nullptr) *why = "its working directory cannot be made";
        return Outcome::kWaiting;
    }
    UniqueFd working(openat(root_fd, WorkingName(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!working) {
        if (why != nullptr) *why = "its working directory cannot be opened: " + SystemErrorText(errno);
        return Outcome::kWaiting;
    }
    switch (lock_.Acquire(working.get(), kFolderLockName)) {
    case LockFile::Result::kLocked:
        break;
    case LockFile::Result::kHeld:
        if (why != nullptr) *why = "another daemon syncs it";
        return Outcome::kHeld;
    case LockFile::Result::kFailed:
        if (why != nullptr) *why = "its lock cannot be taken: " + SystemErrorText(errno);
        return Outcome::kWaiting;
    }
    // The marker is written only while the lock is held; on failure the lock is released and
    // nothing is recorded as claimed.
    if (!id.empty() && !WriteMarkerLocked(working.get(), id)) {
        if (why != nullptr) *why = "it cannot be marked: " + SystemErrorText(errno);
        lock_.Release();
        return Outcome::kWaiting;
    }
    struct stat st;
    if (fstat(root_fd, &st) != 0) {
        if (why != nullptr) *why = "it cannot be examined: " + SystemErrorText(errno);
        lock_.Release();
        return Outcome::kWaiting;
    }
    // Recorded only after the lock and marker succeeded, so Check's shortcut never passes a folder
    // that was not claimed.
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    claimed_ = true;
    // An empty id (the marker already matched) leaves adopting_ as it was.
    if (!id.empty()) adopting_ = false;
    if (!prepared_) {
        // Only now is the folder known to be the daemon's: what an earlier
        // run left in its working directory goes.
        PrepareWorkingDirectory(watch_);
        prepared_ = true;
    }
    return Outcome::kReady;
}

bool WatchFolderGuard::WriteMarkerLocked(int working_fd, const std::string& id) {
    const std::string text = id + "\n";
    // The database folder's copy first: a folder marked with an id nobody
    // remembers would never be taken back.
    if (id != id_ && WriteFileAtomic(id_file_, text, kPrivateFileMode) != 0) return false;
    id_ = id;
    // Already marked with this id: nothing is written, so a repeated claim does not rewrite the
    // file.
    if (ReadIdAt(working_fd, kFolderMarkerName) == id) return true;
    return WriteFileAtomic(WorkingDirectoryPath() + "/" + kFolderMarkerName, text, kPrivateFileMode) == 0;
}

void WatchFolderGuard::MarkAgain() {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is nothing to restore before the folder is claimed or while no id is known.
    if (!configured_ || !claimed_ || id_.empty()) return;
    UniqueFd working(open(WorkingDirectoryPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!working) return;
    // The remade working directory needs a fresh lock before its marker; since the id equals id_,
    // the database folder's copy is not written again.
    if (lock_.Acquire(working.get(), kFolderLockName) != LockFile::Result::kLocked ||
        !WriteMarkerLocked(working.get(), id_)) {
        LOG_ERROR("the watch folder '%s' cannot be marked again: %s\n", watch_.c_str(),
                  SystemErrorText(errno).c_str());
    }
}
