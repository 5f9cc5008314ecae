/*
 * Carries out the sync worker's file operations inside the watch folder, always starting from an
 * opened root descriptor and moving one path component at a time. OpenParent is the shared walk.
 * It splits the sync path, opens the root (checked by WatchFolderGuard), steps through each
 * directory and, on request, creates missing ones. It leaves the final name together with its
 * parent's descriptor. The operations then act on that pair with *at calls. Replacing and removing
 * compare a fresh lstat with a LocalEntry seen earlier and answer kChanged on any difference. A
 * name that is absent but exists in another normal form gives kComposedTwin.
 */
#include "WatchFolder.h"

#include "ConfinedDir.h"
#include "DiskFaults.h"
#include "FileOp.h"
#include "Logger.h"
#include "NameSpellings.h"
#include "RSApi.h"
#include "SyncPath.h"
#include "SystemError.h"
#include "UniqueDir.h"
#include "WatchFolderGuard.h"
#include "WireTime.h"
#include "WorkingDirectory.h"
#include "copyfile_zevo.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#define LOG_COMPONENT "worker_debug"
#define LOG_UNIT "watch-folder"

namespace {

constexpr mode_t kDirectoryMode = 0755;
// Checksums are read in chunks of 65536 bytes.
constexpr size_t kChecksumChunk = 1 << 16;
// A regular file is opened without following a link and without waiting
// on a FIFO that someone put in its place.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The only ASCII characters some other character composes to (KELVIN
// SIGN, GREEK QUESTION MARK, GREEK VARIA): any other ASCII name is its
// own and only composed form.
constexpr const char* kSingletonTargets = "K;`";

// Any byte of 0x80 or above makes the name non-ASCII. An empty name counts as ASCII.
bool IsAscii(const std::string& name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Whether some other name could compose to |name|.
bool MayHaveTwin(const std::string& name) {
    // For example, "notes.txt" gives false and skips every lookup, while "K.txt" gives true
    // because of its K.
    return !IsAscii(name) || name.find_first_of(kSingletonTargets) != std::string::npos;
}

bool ComposesTo(const std::string& other, const std::string& name) {
    std::string composed;
    // The name itself is excluded, and a failed conversion counts as no match.
    return other != name && SyncUTF8ToNFC(other, composed) == 0 && composed == name;
}

// The whole directory read, for a name with too many spellings to look up.
bool ReadForComposedTwin(int dir_fd, const std::string& name) {
    // A fresh descriptor of the same directory is read, so closing the DIR leaves the caller's
    // dir_fd open and untouched. Once fdopendir succeeds, the DIR owns that descriptor, hence the
    // release.
    UniqueFd copy(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy.valid()) return false;
    UniqueDir dir(fdopendir(copy.get()));
    if (!dir) return false;
    copy.release();
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string other = entry->d_name;
        // An ASCII entry composes to itself, so only non-ASCII entries can be twins.
        if (!IsAscii(other) && ComposesTo(other, name)) return true;
    }
    return false;
}

// Why the directory |name| inside |parent| could not be entered.
LocalResult StepFailure(int parent, const std::string& name, int err) {
    // Only ELOOP and ENOTDIR point at what sits at the name. An lstat then tells a link (kBlocked)
    // from anything else (kNotDirectory). If that lstat fails, the answer is kNotDirectory.
    if (err != ELOOP && err != ENOTDIR) return LocalResult::kFailed;
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return LocalResult::kBlocked;
    return LocalResult::kNotDirectory;
}

// For example, 2 s and 5 ns give 2000000005.
int64_t Nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

}  // namespace

const char* LocalResultText(LocalResult result) {
    switch (result) {
    case LocalResult::kOk: return "done";
    case LocalResult::kFolderMissing: return "the watch folder is missing";
    case LocalResult::kBlocked: return "a directory on the way is a symbolic link";
    case LocalResult::kNotDirectory: return "a directory on the way is not a directory";
    case LocalResult::kComposedTwin: return "a name on the way exists in another normal form";
    case LocalResult::kChanged: return "the entry changed meanwhile";
    case LocalResult::kExists: return "the name is taken";
    // kFailed, like any value outside the enumerators, gets the text after the switch.
    case LocalResult::kFailed: break;
    }
    return "failed";
}

bool LocalEntry::SameAs(const LocalEntry& other) const {
    if (info.exist != other.info.exist) return false;
    // Two absent entries are equal whatever their other fields hold. For present entries, device,
    // inode and both times to the nanosecond must match, so a replacement or a metadata change
    // counts as different.
    if (!info.exist) return true;
    return info.type == other.info.type && info.size == other.info.size && device == other.device &&
           inode == other.inode && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
}

void FillLocalEntry(const struct stat& st, const std::string& full_path, const std::string& name, LocalEntry& entry) {
    entry.info.path = full_path;
    entry.info.name = name;
    entry.info.exist = true;
    entry.info.type = FSKindOfMode(st.st_mode);
    entry.info.size = static_cast<uint64_t>(st.st_size);
    // The wire mtime is clamped into its range. time_clamped records whether clamping changed the
    // value.
    entry.info.mtime = ClampWireTime(st.st_mtim.tv_sec);
    entry.time_clamped = !FitsWireTime(st.st_mtim.tv_sec);
    entry.device = static_cast<uint64_t>(st.st_dev);
    entry.inode = static_cast<uint64_t>(st.st_ino);
    entry.mtime_ns = Nanoseconds(st.st_mtim);
    entry.ctime_ns = Nanoseconds(st.st_ctim);
    entry.mode = st.st_mode;
}

bool ChecksumOfFd(int fd, std::string& checksum) {
    RSMD4Stream md4;
    std::vector<uint8_t> buffer(kChecksumChunk);
    off_t offset = 0;
    for (;;) {
        const ssize_t count = DiskPread(fd, buffer.data(), buffer.size(), offset);
        // An interrupted read is retried at the same offset. pread never moves the descriptor's
        // own file position.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        // A read of 0 ends the loop, so an empty file gets the checksum of no data.
        if (count == 0) break;
        md4.Update(buffer.data(), static_cast<size_t>(count));
        offset += count;
    }
    checksum = MD4ToHex(md4.Finish());
    return true;
}

bool ChecksumAt(int dir_fd, const std::string& name, std::string& checksum) {
    UniqueFd file(openat(dir_fd, name.c_str(), kReadFlags));
    struct stat st;
    // fstat checks the file that was actually opened. A FIFO opens without waiting because of
    // O_NONBLOCK and is then refused as not regular.
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ChecksumOfFd(file.get(), checksum);
}

bool HasComposedTwin(int dir_fd, const std::string& name) {
    if (!MayHaveTwin(name)) return false;
    std::vector<std::string> present;
    // When the other spellings cannot be looked up, the whole directory is scanned instead.
    if (!FindOtherSpellings(dir_fd, name, present)) return ReadForComposedTwin(dir_fd, name);
    return std::any_of(present.begin(), present.end(), [&](const std::string& other) { return ComposesTo(other, name); });
}

std::string WatchFolder::Parent::Path() const { return DescriptorPath(fd.get(), name); }

WatchFolder::WatchFolder(std::string root) : root_(std::move(root)) {}

std::string WatchFolder::WorkingDirectory() const { return root_ + kWorkingDirectoryName; }

bool WatchFolder::IsInWorkingDirectory(const std::string& path) { return ::IsInWorkingDirectory(path); }

bool WatchFolder::IsSyncable(const std::string& path) { return IsSafeSyncPath(path) && !IsInWorkingDirectory(path); }

LocalResult WatchFolder::OpenRoot(UniqueFd& root) const {
    // The folder's own name is the user's choice and may be a link.
    root.reset(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.valid()) {
        // Another folder at its path (an empty mount point) is as good as
        // none: nothing is written there.
        if (WatchFolderGuard::Instance().Check(root.get())) return LocalResult::kOk;
        // The descriptor is dropped, so the caller gets nothing to write through.
        root.reset();
        return LocalResult::kFolderMissing;
    }
    // A missing root, or a prefix of it that is not a directory, is an expected state and is not
    // logged. Any other error is.
    if (errno == ENOENT || errno == ENOTDIR) return LocalResult::kFolderMissing;
    LOG_ERROR("cannot open the watch folder '%s': %s\n", root_.c_str(), SystemErrorText(errno).c_str());
    return LocalResult::kFailed;
}

LocalResult WatchFolder::OpenParent(const std::string& path, bool create, Parent& parent) const {
    std::vector<std::string> components;
    // A path that fails SplitSyncPath is refused before anything is opened.
    if (!SplitSyncPath(path, components)) return LocalResult::kFailed;
    UniqueFd current;
    LocalResult result = OpenRoot(current);
    if (result != LocalResult::kOk) return result;
    // missing is set only when a directory on the way is absent and create is false.
    parent.missing = false;
    // Every component but the last is stepped into. "a/b/c.txt" enters a, then b, and leaves c.txt
    // as the name; "x" stays at the root.
    for (size_t index = 0; index + 1 < components.size(); ++index) {
        const std::string& name = components[index];
        UniqueFd next = StepInto(current.get(), name, false);
        if (!next.valid()) {
            // Any error other than absence is classified by StepFailure.
            if (errno != ENOENT) return StepFailure(current.get(), name, errno);
            // A directory present only in another normal form is reported rather than created
            // beside it.
            if (HasComposedTwin(current.get(), name)) return LocalResult::kComposedTwin;
            if (!create) {
                // Without create, an absent directory means the target is absent. The result is
                // kOk with missing set and no descriptor.
                parent.missing = true;
                parent.name = components.back();
                return LocalResult::kOk;
            }
            bool created = false;
            // created tells whether this call made the directory, so only directories made here
            // are chowned; one made meanwhile by someone else is simply entered.
            next = StepInto(current.get(), name, true, kDirectoryMode, &created);
            if (!next.valid()) return StepFailure(current.get(), name, errno);
            // The ownership change is best effort; its result does not affect the walk.
            if (created) (void)FSChown(DescriptorPath(current.get(), name));
        }
        current = std::move(next);
    }
    parent.fd = std::move(current);
    parent.name = components.back();
    return LocalResult::kOk;
}

LocalResult WatchFolder::OpenExistingParent(const std::string& path, Parent& parent) const {
    const LocalResult result = OpenParent(path, false, parent);
    // A missing parent becomes kFailed, so callers that get kOk always hold a valid parent
    // descriptor.
    if (result == LocalResult::kOk && parent.missing) return LocalResult::kFailed;
    return result;
}

LocalResult WatchFolder::Stat(const std::string& path, LocalEntry& entry) const {
    // Path and type are filled before the walk, so an absent entry still carries its full path,
    // and its name once the walk succeeds.
    entry = LocalEntry();
    entry.info.path = FullPath(path);
    entry.info.type = FILE_KIND_REGULAR;
    Parent parent;
    const LocalResult result = OpenParent(path, false, parent);
    if (result != LocalResult::kOk) return result;
    entry.info.name = parent.name;
    // An absent parent directory means the entry is absent too.
    if (parent.missing) return LocalResult::kOk;
    struct stat st;
    if (fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        FillLocalEntry(st, entry.info.path, parent.name, entry);
        return LocalResult::kOk;
    }
    if (errno != ENOENT) return LocalResult::kFailed;
    // Absence caused by a differently composed twin is reported, so the caller does not take the
    // name as free.
    return HasComposedTwin(parent.fd.get(), parent.name) ? LocalResult::kComposedTwin : LocalResult::kOk;
}

LocalResult WatchFolder::OpenRegular(const std::string& path, UniqueFd& file) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    file.reset(openat(parent.fd.get(), parent.name.c_str(), kReadFlags));
    struct stat st;
    // The check runs on the opened descriptor: a link is refused by O_NOFOLLOW, and anything not
    // regular is closed again.
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.reset();
        return LocalResult::kFailed;
    }
    return LocalResult::kOk;
}

LocalResult WatchFolder::Checksum(const std::string& path, std::string& checksum) const {
    UniqueFd file;
    const LocalResult result = OpenRegular(path, file);
    if (result != LocalResult::kOk) return result;
    return ChecksumOfFd(file.get(), checksum) ? LocalResult::kOk : LocalResult::kFailed;
}

LocalResult WatchFolder::MakeParents(const std::string& path) const {
    Parent parent;
    // Creates every directory on the way, but never the last component itself.
    return OpenParent(path, true, parent);
}

LocalResult WatchFolder::MakeDirectory(const std::string& path) const {
    Parent parent;
    LocalResult result = OpenParent(path, true, parent);
    if (result != LocalResult::kOk) return result;
    const char* name = parent.name.c_str();
    // A directory made here is chowned; the chown result is not checked.
    if (DiskMkdirAt(parent.fd.get(), name, kDirectoryMode) == 0) {
        (void)FSChown(parent.Path());
        return LocalResult::kOk;
    }
    if (errno != EEXIST) return LocalResult::kFailed;
    struct stat st;
    // An existing name is accepted only if lstat shows a real directory, so a link to a directory
    // fails.
    if (fstatat(parent.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return LocalResult::kOk;
    return LocalResult::kFailed;
}

LocalResult WatchFolder::Install(const std::string& temp_path, const std::string& path,
                                 const LocalEntry& seen) const {
    Parent parent;
    LocalResult result = OpenParent(path, true, parent);
    if (result != LocalResult::kOk) return result;
    // The last look at the basis before it is replaced.
    LocalEntry now;
    struct stat st;
    // ENOENT leaves now as a default, absent entry, to be compared with seen.
    if (fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        FillLocalEntry(st, FullPath(path), parent.name, now);
    } else if (errno != ENOENT) {
        return LocalResult::kFailed;
    }
    // Anything different from what was seen before, such as a user's later edit, stops the install
    // with kChanged.
    if (!now.SameAs(seen)) return LocalResult::kChanged;
    // If nothing was there before, the rename must not replace. A file that appeared meanwhile is
    // kept, and EEXIST reports it as kChanged.
    if (!seen.Exists()) {
        if (RenameNoReplaceAt(AT_FDCWD, temp_path.c_str(), parent.fd.get(), parent.name.c_str()) == 0)
            return LocalResult::kOk;
        return errno == EEXIST ? LocalResult::kChanged : LocalResult::kFailed;
    }
    if (DiskRenameAt(AT_FDCWD, temp_path.c_str(), parent.fd.get(), parent.name.c_str()) == 0)
        return LocalResult::kOk;
    // A rename cannot cross file systems, so this error is logged to set it apart from a passing
    // failure.
    if (errno == EXDEV) {
        LOG_ERROR("Install: '%s' lies on another file system than the working directory\n", FullPath(path).c_str());
    }
    return LocalResult::kFailed;
}

LocalResult WatchFolder::RenameNoReplace(const std::string& path, const std::string& new_name) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    const int fd = parent.fd.get();
    // new_name is resolved relative to the same parent descriptor as the source.
    if (RenameNoReplaceAt(fd, parent.name.c_str(), fd, new_name.c_str()) == 0) return LocalResult::kOk;
    return errno == EEXIST ? LocalResult::kExists : LocalResult::kFailed;
}

LocalResult WatchFolder::Move(const std::string& from, const std::string& to) const {
    Parent source, target;
    LocalResult result = OpenParent(from, false, source);
    if (result != LocalResult::kOk) return result;
    // The source must exist, while the target's directories are created as needed.
    if (source.missing) return LocalResult::kFailed;
    result = OpenParent(to, true, target);
    if (result != LocalResult::kOk) return result;
    if (RenameNoReplaceAt(source.fd.get(), source.name.c_str(), target.fd.get(), target.name.c_str()) == 0)
        return LocalResult::kOk;
    return errno == EEXIST ? LocalResult::kExists : LocalResult::kFailed;
}

LocalResult WatchFolder::RemoveFile(const std::string& path, const LocalEntry& seen) const {
    Parent parent;
    LocalResult result = OpenParent(path, false, parent);
    if (result != LocalResult::kOk) return result;
    // A missing parent directory means the file is already gone.
    if (parent.missing) return LocalResult::kOk;
    struct stat st;
    LocalEntry now;
    if (fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? LocalResult::kOk : LocalResult::kFailed;
    FillLocalEntry(st, FullPath(path), parent.name, now);
    // A directory is never unlinked here, even one that matches what was seen.
    if (!now.SameAs(seen) || S_ISDIR(st.st_mode)) return LocalResult::kChanged;
    // A file removed by someone else after the look counts as removed.
    if (unlinkat(parent.fd.get(), parent.name.c_str(), 0) == 0 || errno == ENOENT) return LocalResult::kOk;
    return LocalResult::kFailed;
}

LocalResult WatchFolder::MoveToWorkingDirectory(const std::string& path, std::string& moved) const {
    std::string target;
    FSCreateTempPath(WorkingDirectory(), target);
    // The note first: from the rename on, a run that ends before the tree
    // has left again must not empty the user's changes away at the next
    // start. Written before the parent is opened, so that the rename still
    // follows the look at the parent at once.
    const bool noted = NoteMovedTree(target, path) == 0;
    Parent parent;
    LocalResult result = OpenExistingParent(path, parent);
    // A path that cannot be reached says so first.
    if (result == LocalResult::kOk && !noted) return LocalResult::kFailed;
    // The working directory is the daemon's own (made at start-up, 0700).
    if (result == LocalResult::kOk &&
        RenameNoReplaceAt(parent.fd.get(), parent.name.c_str(), AT_FDCWD, target.c_str()) != 0) {
        result = LocalResult::kFailed;
    }
    if (result != LocalResult::kOk) {
        // On any failure, including an unreachable path, the note is withdrawn, because no tree is
        // waiting in the working directory.
        ForgetMovedTree(target);
        return result;
    }
    // moved is set only on success.
    moved = target;
    return LocalResult::kOk;
}

LocalResult WatchFolder::MoveBack(const std::string& moved, const std::string& path) const {
    Parent parent;
    LocalResult result = OpenParent(path, true, parent);
    if (result != LocalResult::kOk) return result;
    // The rename does not replace, so something new at the original path is kept and kExists is
    // returned.
    if (RenameNoReplaceAt(AT_FDCWD, moved.c_str(), parent.fd.get(), parent.name.c_str()) == 0) return LocalResult::kOk;
    return errno == EEXIST ? LocalResult::kExists : LocalResult::kFailed;
}

LocalResult WatchFolder::SetTimes(const std::string& path, uint32_t mtime) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    // Access and modification times both get mtime in whole seconds, with zero nanoseconds.
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (utimensat(parent.fd.get(), parent.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return LocalResult::kOk;
    return LocalResult::kFailed;
}

LocalResult WatchFolder::Chown(const std::string& path) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    return FSChown(parent.Path()) == 0 ? LocalResult::kOk : LocalResult::kFailed;
}

bool WatchFolder::HasAttributes(const std::string& path, const Filter& filter) const {
    Parent parent;
    if (OpenExistingParent(path, parent) != LocalResult::kOk) return false;
    // Only a result of exactly COPYFILE_XATTR means attributes are present. Any other value,
    // including an error, gives false.
    return copyfile_zevo(parent.Path().c_str(), nullptr, nullptr, COPYFILE_CHECK | COPYFILE_XATTR, filter) ==
           static_cast<int>(COPYFILE_XATTR);
}

LocalResult WatchFolder::UnpackAttributes(const std::string& attribute_file, const std::string& path,
                                          const Filter& filter) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    // A positive result: applied, with attributes the file system refused.
    const int applied = copyfile_zevo(attribute_file.c_str(), parent.Path().c_str(), nullptr,
                                      COPYFILE_UNPACK | COPYFILE_XATTR, filter);
    return applied >= 0 ? LocalResult::kOk : LocalResult::kFailed;
}

LocalResult WatchFolder::PackAttributes(const std::string& path, const std::string& attribute_file,
                                        const Filter& filter) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    // A positive result: packed, with values that did not fit left empty.
    return copyfile_zevo(parent.Path().c_str(), attribute_file.c_str(), nullptr, COPYFILE_PACK | COPYFILE_XATTR,
                         filter) >= 0
               ? LocalResult::kOk
               : LocalResult::kFailed;
}

LocalResult WatchFolder::CopyAttributesTo(const std::string& path, const std::string& target,
                                          const Filter& filter) const {
    Parent parent;
    const LocalResult result = OpenExistingParent(path, parent);
    if (result != LocalResult::kOk) return result;
    // Any non-negative result counts as copied.
    return copyfile_zevo(parent.Path().c_str(), target.c_str(), nullptr, COPYFILE_XATTR, filter) >= 0
               ? LocalResult::kOk
               : LocalResult::kFailed;
}
