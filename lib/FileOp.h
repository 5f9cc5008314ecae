// File operations over POSIX calls that every module uses instead of
// calling the system directly. Paths are UTF-8 byte strings; every function
// returns a status (0 success, -1 bad argument, -2/-3 named failures).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// File kinds of FILE_INFO::type and DIR_ENTRY::type.
enum FileKind : int32_t {
    FILE_KIND_OTHER = 0,
    FILE_KIND_REGULAR = 1,
    FILE_KIND_DIRECTORY = 2,
    FILE_KIND_SYMLINK = 3,
    FILE_KIND_DEVICE = 5,
    FILE_KIND_FIFO = 6,
    FILE_KIND_SOCKET = 7,
};

struct FILE_INFO {
    std::string path;
    std::string name;
    int32_t type = FILE_KIND_OTHER;
    uint32_t mtime = 0;
    uint64_t size = 0;
    bool exist = false;

    bool operator==(const FILE_INFO& other) const;
    bool operator!=(const FILE_INFO& other) const { return !(*this == other); }
};

// Bit 0 of DIR_HANDLE::flags: fill time and size of each entry.
constexpr uint32_t DIR_FLAG_STAT = 0x1;

struct DIR_HANDLE {
    std::string path;
    uint32_t flags = 0;
    DIR* dir = nullptr;
};

struct DIR_ENTRY {
    std::string name;
    int32_t type = FILE_KIND_OTHER;
    uint32_t mtime = 0;
    uint64_t size = 0;
};

// The kind of a file mode (st_mode); FILE_KIND_OTHER for none of the above.
int32_t FSKindOfMode(mode_t mode);

// Mode argument of FSMKDirP meaning: the default mode under the umask.
constexpr uint16_t FS_MODE_DEFAULT = 0xFFFF;

// Owner for new directories and FSChown; (uint32_t)-1 leaves an id alone.
void FSInitialize(uint32_t uid, uint32_t gid);
// Both act on a final symbolic link itself, never on its target.
int FSChown(const std::string& path);
int FSUTime(const std::string& path, long atime, long mtime);
bool IsFileExist(const std::string& path);
// A relative path joined to the current directory, so it stays valid after
// a chdir; links are not resolved. Absolute and empty paths come back as
// they are, and so does a relative one when the current directory is gone.
std::string FSAbsolutePath(const std::string& path);
// Does not follow a final symbolic link. A missing path is success with
// exist false, type regular, size 0 and mtime now.
int GetFileInfo(const std::string& path, FILE_INFO& info);
int FSStat(const std::string& path, FILE_INFO& info);
// New directories get mode 0755 under the umask.
int FSMKDir(const std::string& path, bool recursive);
// `end`, when given, receives the offset in `path` of the end of the last
// component processed. FS_MODE_DEFAULT: 0755 under the umask; any other mode
// is applied exactly, whatever the umask (which is never changed).
int FSMKDirP(const std::string& path, size_t* end, bool replace, uint16_t mode);
// Directories go recursively (flag unused); links are removed, not followed.
// -3 also when a directory of the tree cannot be opened.
int FSRemove(const std::string& path, bool flag = true);
// Renames |from| (in |from_dir|) to |to| (in |to_dir|), never replacing an
// entry there (errno EEXIST). 0, or -1 with errno set.
int RenameNoReplaceAt(int from_dir, const char* from, int to_dir, const char* to);
// -2 when either cannot be opened or both name the same file; -3 on a read
// or write error (a move then keeps the source: it goes only after the copy
// is whole and the destination closed).
int FSCopy(const std::string& from, const std::string& to, bool move);
// Across file systems files and directory trees are copied, the source going
// only after a complete copy; anything else is not moved and gives -3.
int FSRename(const std::string& from, const std::string& to);
// A new empty file, mode 0600, named dir/XXXXXX.
int FSMktemp(const std::string& dir, std::string& path);
// The process's file creation mask, read without changing it.
mode_t FSCreationMask();
// dir/N.temp with a process-wide counter; safe from several threads.
int FSCreateTempPath(const std::string& dir, std::string& path);

int FSOpenDir(const std::string& path, uint32_t flags, DIR_HANDLE& handle);
// 1 an entry, 0 end of directory, -1 error. "." and ".." are returned.
int FSReadDir(DIR_HANDLE& handle, DIR_ENTRY& entry);
void FSCloseDir(DIR_HANDLE& handle);

// Pre-order walk; the callback returns 0 to continue.
using TraverseCallback = int (*)(const std::string& path, void* context);
int TraverseDir(const std::string& path, TraverseCallback callback, void* context);

// Unicode normalisation form C: 0, -1 (conversion failed), -2 (too long).
int SyncUTF8ToNFC(const std::string& in, std::string& out);
