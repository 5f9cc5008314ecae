#include "FileOp.h"

#include "DiskFaults.h"
#include "FdIo.h"
#include "Logger.h"
#include "SystemError.h"
#include "UniqueDir.h"
#include "UniqueFd.h"
#include "WireTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#define LOG_COMPONENT "file_op_debug"
#define LOG_UNIT "file-op"

namespace {

constexpr uint32_t kUnsetId = static_cast<uint32_t>(-1);
// New directories are readable by everyone but writable by the owner only.
constexpr mode_t kDirMode = 0755;
// The bits mkdir honours; an explicit mode is applied with exactly these.
constexpr mode_t kDirModeBits = 01777;
// Copy destinations get the usual default permissions under the umask.
constexpr mode_t kCopyFileMode = 0666;
// Temporary files hold the user's content before it reaches its place:
// only the owner reads them.
constexpr mode_t kTempFileMode = 0600;
// What the creation mask is taken to be when the kernel does not say.
constexpr mode_t kUsualUmask = 022;
constexpr const char* kProcStatus = "/proc/self/status";
constexpr const char* kUmaskField = "Umask:";
constexpr size_t kCopyChunkSize = 4092;
constexpr size_t kPathLimit = 4096;
// The composed name plus its terminator must fit in this many bytes.
constexpr size_t kNfcLimit = 4096;
constexpr const char* kTempTemplate = "/XXXXXX";

// Status values; -2 and -3 mean what each function's contract names.
constexpr int kOk = 0;
constexpr int kBadArgument = -1;
constexpr int kFailed2 = -2;
constexpr int kFailed3 = -3;

// Written once at start-up, before any other thread runs.
uint32_t g_uid = kUnsetId;
uint32_t g_gid = kUnsetId;
// Several workers ask for temporary names at once.
std::atomic<uint32_t> g_seed{0};

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::string JoinPath(const std::string& dir, const char* name) { return dir + "/" + name; }

// As POSIX basename: trailing slashes do not count, "/" stays "/".
std::string BaseName(const std::string& path) {
    if (path.empty()) return ".";
    const size_t last = path.find_last_not_of('/');
    if (last == std::string::npos) return "/";
    const size_t slash = path.rfind('/', last);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, last + 1 - begin);
}

}  // namespace

int32_t FSKindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FILE_KIND_REGULAR;
    if (S_ISDIR(mode)) return FILE_KIND_DIRECTORY;
    if (S_ISLNK(mode)) return FILE_KIND_SYMLINK;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FILE_KIND_DEVICE;
    if (S_ISFIFO(mode)) return FILE_KIND_FIFO;
    if (S_ISSOCK(mode)) return FILE_KIND_SOCKET;
    return FILE_KIND_OTHER;
}

namespace {

int32_t KindOfEntryType(unsigned char type) {
    switch (type) {
    case DT_REG: return FILE_KIND_REGULAR;
    case DT_DIR: return FILE_KIND_DIRECTORY;
    case DT_LNK: return FILE_KIND_SYMLINK;
    case DT_CHR:
    case DT_BLK: return FILE_KIND_DEVICE;
    case DT_FIFO: return FILE_KIND_FIFO;
    case DT_SOCK: return FILE_KIND_SOCKET;
    default: return FILE_KIND_OTHER;
    }
}

// Some Linux file systems leave the entry's type unknown; ask the entry
// itself then (without following a link).
int32_t EntryKind(DIR* dir, const struct dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return KindOfEntryType(entry.d_type);
    struct stat st;
    if (fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FILE_KIND_OTHER;
    return FSKindOfMode(st.st_mode);
}

// 1 an entry, 0 end of directory, -1 read error (errno set).
int NextEntry(DIR* dir, struct dirent*& entry) {
    errno = 0;
    entry = readdir(dir);
    if (entry) return 1;
    return errno == 0 ? 0 : -1;
}

// Opens a directory the caller has just examined with lstat; a link swapped
// in meanwhile is refused instead of being walked into.
UniqueDir OpenDirNoFollow(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return UniqueDir();
    UniqueDir dir(fdopendir(fd.get()));
    if (dir) fd.release();
    return dir;
}

void FillMissing(const std::string& path, FILE_INFO& info) {
    info.exist = false;
    info.mtime = static_cast<uint32_t>(time(nullptr));
    info.name = BaseName(path);
    info.path = path;
    info.size = 0;
    info.type = FILE_KIND_REGULAR;
}

// ---- creating directories -------------------------------------------------

bool OwnerIsSet() { return g_uid != kUnsetId || g_gid != kUnsetId; }

// Explicit mode and owner are applied through a descriptor of the directory
// just made, so neither the process umask (shared by all threads) nor a link
// swapped in after mkdir comes into play. Failures here are not fatal.
void ApplyModeAndOwner(const std::string& path, uint16_t mode) {
    const bool explicit_mode = mode != FS_MODE_DEFAULT;
    if (!explicit_mode && !OwnerIsSet()) return;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    if (explicit_mode) (void)fchmod(fd.get(), mode & kDirModeBits);
    if (OwnerIsSet()) {
        const uid_t uid = g_uid == kUnsetId ? geteuid() : static_cast<uid_t>(g_uid);
        const gid_t gid = g_gid == kUnsetId ? getegid() : static_cast<gid_t>(g_gid);
        (void)fchown(fd.get(), uid, gid);
    }
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EntryExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One prefix of the FSMKDirP walk: 0 when it is (now) a directory.
int MakeComponent(const std::string& prefix, bool last, bool replace, uint16_t mode) {
    if (IsDirectory(prefix)) return 0;
    if (EntryExists(prefix)) {
        if (!replace) {
            errno = last ? EEXIST : ENOTDIR;
            return -1;
        }
        if (FSRemove(prefix) != 0) return -1;
    }
    const mode_t create_mode = mode == FS_MODE_DEFAULT ? kDirMode : (mode & kDirModeBits);
    if (DiskMkdirAt(AT_FDCWD, prefix.c_str(), create_mode) != 0) {
        // Another thread creating the same folder is not a failure.
        return errno == EEXIST && IsDirectory(prefix) ? 0 : -1;
    }
    ApplyModeAndOwner(prefix, mode);
    return 0;
}

// ---- removing and copying ---------------------------------------------------

int RemoveChildren(DIR* dir, const std::string& path) {
    struct dirent* entry;
    int more;
    while ((more = NextEntry(dir, entry)) > 0) {
        if (IsDotEntry(entry->d_name)) continue;
        if (FSRemove(JoinPath(path, entry->d_name)) != 0) return kFailed3;
    }
    return more == 0 ? kOk : kFailed3;
}

int RemoveDirectoryTree(const std::string& path) {
    UniqueDir dir = OpenDirNoFollow(path);
    // A folder we cannot look into cannot be removed either: say so.
    if (!dir) return kFailed3;
    const int status = RemoveChildren(dir.get(), path);
    dir.reset();
    if (status != kOk) return status;
    return rmdir(path.c_str()) == 0 ? kOk : kFailed3;
}

// A read error is a failure, not the end of the file: treating it as the end
// would let a move delete a source that was only partly copied.
bool CopyContent(int from, int to) {
    char buffer[kCopyChunkSize];
    for (;;) {
        const ssize_t n = DiskRead(from, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(to, buffer, static_cast<size_t>(n))) return false;
    }
}

// The destination is truncated only after it is known not to be the source:
// copying a file onto itself would otherwise empty it. An empty one is left
// alone: on ext4 a truncation to nothing makes the close write the copy out
// at once (the temporary copies of an upload are all new and empty).
int PrepareDestination(int from, int to) {
    struct stat src, dst;
    if (fstat(from, &src) != 0 || fstat(to, &dst) != 0) return kFailed2;
    if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) return kFailed2;
    if (S_ISREG(dst.st_mode) && dst.st_size != 0 && ftruncate(to, 0) != 0) return kFailed3;
    return kOk;
}

// ---- moving across file systems ---------------------------------------------

int MoveChildrenAcross(DIR* dir, const std::string& from, const std::string& to) {
    struct dirent* entry;
    int more;
    while ((more = NextEntry(dir, entry)) > 0) {
        if (IsDotEntry(entry->d_name)) continue;
        if (FSRename(JoinPath(from, entry->d_name), JoinPath(to, entry->d_name)) != 0) return kFailed3;
    }
    return more == 0 ? kOk : kFailed3;
}

int MoveDirectoryAcross(const std::string& from, const std::string& to) {
    if (FSMKDir(to, true) != 0) return kFailed3;
    UniqueDir dir = OpenDirNoFollow(from);
    if (!dir) return kFailed3;
    const int status = MoveChildrenAcross(dir.get(), from, to);
    dir.reset();
    if (status != kOk) return status;
    return rmdir(from.c_str()) == 0 ? kOk : kFailed3;
}

int MoveAcross(const std::string& from, const std::string& to, int32_t kind) {
    switch (kind) {
    case FILE_KIND_REGULAR: return FSCopy(from, to, true) < 0 ? kFailed3 : kOk;
    case FILE_KIND_DIRECTORY: return MoveDirectoryAcross(from, to);
    // Links, devices, FIFOs and sockets are not carried across: the source
    // stays, and the caller learns that nothing moved.
    default: return kFailed3;
    }
}

// ---- walking ---------------------------------------------------------------------

int TraverseChildren(DIR* dir, const std::string& path, TraverseCallback callback, void* context) {
    struct dirent* entry;
    int more;
    while ((more = NextEntry(dir, entry)) > 0) {
        if (IsDotEntry(entry->d_name)) continue;
        const std::string child = JoinPath(path, entry->d_name);
        const int result = EntryKind(dir, *entry) == FILE_KIND_DIRECTORY
                               ? TraverseDir(child, callback, context)
                               : callback(child, context);
        if (result != 0) return kFailed2;
    }
    return more == 0 ? kOk : kFailed2;
}

struct MallocFree {
    void operator()(void* p) const noexcept { free(p); }
};

}  // namespace

bool FILE_INFO::operator==(const FILE_INFO& other) const {
    return exist == other.exist && size == other.size && mtime == other.mtime && type == other.type &&
           path == other.path && name == other.name;
}

void FSInitialize(uint32_t uid, uint32_t gid) {
    g_uid = uid;
    g_gid = gid;
}

// The owner of a link itself: following it would let a link planted in the
// watch folder hand any file of the system to the folder's user.
std::string FSAbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return path;
    return std::string(cwd.get()) + "/" + path;
}

int FSChown(const std::string& path) {
    return lchown(path.c_str(), static_cast<uid_t>(g_uid), static_cast<gid_t>(g_gid));
}

// Times of the path itself, the same object GetFileInfo reports on.
int FSUTime(const std::string& path, long atime, long mtime) {
    struct timespec times[2];
    times[0].tv_sec = atime;
    times[0].tv_nsec = 0;
    times[1].tv_sec = mtime;
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

bool IsFileExist(const std::string& path) {
    if (path.empty()) return false;
    return access(path.c_str(), F_OK) == 0;
}

int GetFileInfo(const std::string& path, FILE_INFO& info) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return -1;
        FillMissing(path, info);
        return 0;
    }
    info.exist = true;
    info.mtime = ClampWireTime(st.st_mtime);
    info.name = BaseName(path);
    info.path = path;
    info.size = static_cast<uint64_t>(st.st_size);
    info.type = FSKindOfMode(st.st_mode);
    return info.type == FILE_KIND_OTHER ? -1 : 0;
}

int FSStat(const std::string& path, FILE_INFO& info) {
    if (path.empty()) return kBadArgument;
    return GetFileInfo(path, info) == 0 ? kOk : kFailed2;
}

int FSMKDir(const std::string& path, bool recursive) {
    if (path.empty()) return kBadArgument;
    const int created = recursive ? FSMKDirP(path, nullptr, false, FS_MODE_DEFAULT)
                                  : mkdir(path.c_str(), kDirMode);
    if (created != 0) return kFailed2;
    (void)FSChown(path);
    return kOk;
}

int FSMKDirP(const std::string& path, size_t* end, bool replace, uint16_t mode) {
    if (path.empty()) return -1;
    size_t begin = path[0] == '/' ? 1 : 0;
    for (;;) {
        size_t stop = path.find('/', begin);
        if (stop == std::string::npos) stop = path.size();
        // A trailing slash ends the walk like the end of the string.
        const bool last = stop + 1 >= path.size();
        if (end) *end = stop;
        if (MakeComponent(path.substr(0, stop), last, replace, mode) != 0) return -1;
        if (last) return 0;
        begin = stop + 1;
    }
}

int FSRemove(const std::string& path, bool /*flag*/) {
    if (path.empty()) return kBadArgument;
    FILE_INFO info;
    if (GetFileInfo(path, info) != 0) return kBadArgument;
    if (!info.exist) return kOk;
    if (info.type != FILE_KIND_DIRECTORY) return unlink(path.c_str()) == 0 ? kOk : kFailed3;
    return RemoveDirectoryTree(path);
}

int FSCopy(const std::string& from, const std::string& to, bool move) {
    if (from.empty() || to.empty()) return kBadArgument;
    UniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return kFailed2;
    UniqueFd dest(DiskOpen(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kCopyFileMode));
    if (!dest) return kFailed2;

    const int prepared = PrepareDestination(source.get(), dest.get());
    if (prepared != kOk) return prepared;
    if (!CopyContent(source.get(), dest.get())) return kFailed3;
    // Delayed write errors surface at close; until then the copy is not whole.
    if (dest.close() != 0) return kFailed3;
    if (!move) return kOk;

    source.close();
    return unlink(from.c_str()) == 0 ? kOk : kFailed3;
}

int FSRename(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return kBadArgument;
    FILE_INFO info;
    if (FSStat(from, info) != 0 || !info.exist) return kFailed2;
    if (DiskRenameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0) return kOk;
    if (errno != EXDEV) return kFailed3;
    return MoveAcross(from, to, info.type);
}

int FSMktemp(const std::string& dir, std::string& path) {
    if (dir.empty()) return -1;
    std::string name = dir + kTempTemplate;
    if (name.size() >= kPathLimit) {
        LOG_ERROR("mkstemp: %s\n", SystemErrorText(ENAMETOOLONG).c_str());
        return -1;
    }
    // mkstemp creates the file 0600, so nobody else can open it meanwhile.
    UniqueFd fd(DiskMkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        LOG_ERROR("mkstemp: %s\n", SystemErrorText(errno).c_str());
        return -1;
    }
    if (fchmod(fd.get(), kTempFileMode) != 0 || fd.close() != 0) {
        LOG_ERROR("mkstemp: %s\n", SystemErrorText(errno).c_str());
        unlink(name.c_str());
        return -1;
    }
    path = name;
    return 0;
}

mode_t FSCreationMask() {
    // umask() would have to change the mask to read it, which races with
    // other threads creating files; the kernel shows it here instead.
    FILE* status = fopen(kProcStatus, "re");
    if (!status) return kUsualUmask;
    std::unique_ptr<FILE, int (*)(FILE*)> closer(status, fclose);
    char line[256];
    const size_t field_length = strlen(kUmaskField);
    while (fgets(line, sizeof(line), status)) {
        if (strncmp(line, kUmaskField, field_length) != 0) continue;
        char* end = nullptr;
        const unsigned long mask = strtoul(line + field_length, &end, 8);
        if (end == line + field_length) break;
        return static_cast<mode_t>(mask & 0777);
    }
    return kUsualUmask;
}

int FSCreateTempPath(const std::string& dir, std::string& path) {
    const uint32_t number = g_seed.fetch_add(1);
    path = dir + "/" + std::to_string(number) + ".temp";
    return 0;
}

int FSOpenDir(const std::string& path, uint32_t flags, DIR_HANDLE& handle) {
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        LOG_ERROR("FSOpenDir: Failed to open directory '%s'. %s\n", path.c_str(),
                  SystemErrorText(errno).c_str());
        return -1;
    }
    handle.dir = dir;
    handle.path = path;
    handle.flags = flags;
    return 0;
}

int FSReadDir(DIR_HANDLE& handle, DIR_ENTRY& entry) {
    if (!handle.dir) return -1;
    struct dirent* raw;
    const int more = NextEntry(handle.dir, raw);
    if (more < 0) {
        LOG_ERROR("FSOpenDir: Failed to read directory '%s'. %s\n", handle.path.c_str(),
                  SystemErrorText(errno).c_str());
        return -1;
    }
    if (more == 0) return 0;

    uint32_t mtime = 0;
    uint64_t size = 0;
    if (handle.flags & DIR_FLAG_STAT) {
        const std::string full = JoinPath(handle.path, raw->d_name);
        FILE_INFO info;
        if (FSStat(full, info) != 0) {
            LOG_ERROR("FSOpenDir: Failed to get info for '%s'\n", full.c_str());
            return -1;
        }
        mtime = info.mtime;
        size = info.size;
    }
    entry.name = raw->d_name;
    entry.type = EntryKind(handle.dir, *raw);
    entry.mtime = mtime;
    entry.size = size;
    return 1;
}

void FSCloseDir(DIR_HANDLE& handle) {
    if (handle.dir) closedir(handle.dir);
    handle.dir = nullptr;
    handle.path.clear();
}

int TraverseDir(const std::string& path, TraverseCallback callback, void* context) {
    if (path.empty() || !callback) return kBadArgument;
    FILE_INFO info;
    if (GetFileInfo(path, info) != 0 || !info.exist || info.type != FILE_KIND_DIRECTORY) {
        return kBadArgument;
    }
    UniqueDir dir = OpenDirNoFollow(path);
    if (!dir) return kFailed2;
    if (callback(path, context) != 0) return kFailed2;
    return TraverseChildren(dir.get(), path, callback, context);
}

int SyncUTF8ToNFC(const std::string& in, std::string& out) {
    if (in.empty()) {
        out = in;
        return 0;
    }
    // ASCII is its own composed form; most paths are ASCII, and the full
    // conversion costs several thousand instructions per path.
    const bool ascii = std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        if (in.size() >= kNfcLimit) return -2;
        out = in;
        return 0;
    }
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                     static_cast<utf8proc_ssize_t>(in.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, MallocFree> owned(mapped);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) >= kNfcLimit) return -2;
    out.assign(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(length));
    return 0;
}

// File systems without the flag get a link (which fails on an existing
// name) for files, and a check just before the rename for anything else.
int RenameNoReplaceAt(int from_dir, const char* from, int to_dir, const char* to) {
    if (DiskRenameAt(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISREG(st.st_mode)) {
        if (linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
        return unlinkat(from_dir, from, 0);
    }
    if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return DiskRenameAt(from_dir, from, to_dir, to);
}
