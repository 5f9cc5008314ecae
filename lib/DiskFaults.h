// Chosen file calls made to fail, so that a test can show what a full disk
// or a bad sector does to the engine without owning either. The engine's
// file calls go through the Disk* functions below; with no rules installed
// each costs one load of a pointer more than the plain call.
//
// Rules are text, ';' between rules, each "call:error:pattern[:count]":
//   call     create (open with O_CREAT, mkstemp, mkdir), read, write
//            (also the flush at close of a stream), rename
//   error    ENOSPC, EDQUOT, EIO, EROFS, EACCES or EPERM, by name
//   pattern  a glob on the full path ('*' also crosses '/'); a rename
//            is matched by its new name
//   count    how many matching calls fail before the rule is spent;
//            without it every matching call fails
//
//   write:ENOSPC:*/.ZevolanWorkingDirectory/*:20;read:EIO:*/bad.bin
//
// The daemon installs them once at start from the environment variable
// kDiskFaultsVariable and says so in its log; nothing else installs any.
#pragma once

#include <sys/types.h>

#include <string>

constexpr const char* kDiskFaultsVariable = "SYNC_DISK_FAULTS";

enum class DiskCall { kCreate, kRead, kWrite, kRename };

class DiskFaults {
public:
    // Replaces the rules; an empty text removes them. A text that does not
    // parse installs nothing (the old rules stay) and says why in |error|.
    static bool Install(const std::string& rules, std::string& error);
    static bool Active();
    // The error number a call on |path| is to fail with, or 0. A match
    // spends one of the rule's failures.
    static int ErrorFor(DiskCall call, const std::string& path);
    static int ErrorForFd(DiskCall call, int fd);
    static int ErrorForAt(DiskCall call, int dir_fd, const char* name);
};

// The system calls, failing as the rules say (-1 with errno set).
ssize_t DiskRead(int fd, void* buffer, size_t length);
ssize_t DiskPread(int fd, void* buffer, size_t length, off_t offset);
ssize_t DiskWrite(int fd, const void* data, size_t length);
int DiskOpen(const char* path, int flags, mode_t mode = 0);
int DiskOpenAt(int dir_fd, const char* name, int flags, mode_t mode = 0);
int DiskMkdirAt(int dir_fd, const char* name, mode_t mode);
int DiskRenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags = 0);
// A new file from a mkstemp template (O_CREAT by nature).
int DiskMkostemp(char* name_template, int flags);
// Whether a stream's buffered writes may be flushed: false (errno set) when
// a write rule matches its file, as a full disk would fail the flush.
bool DiskMayFlush(int fd);
