// The watch folder as the sync engine reads and changes it. Every
// operation names an entry by its event path ("/a/b") and reaches it by
// walking down from the folder one directory at a time without following
// symbolic links, so that a link in the folder can never send a download,
// a removal or a rename outside it. The folder itself is opened by its
// configured name and is never created here: when it is gone, the engine
// writes nothing.
//
// Names are compared as bytes. Server names arrive in composed form; a
// local name that exists only in another normal form of the same text
// (its "composed twin") is reported as such, never opened, replaced or
// removed through the composed name.
#pragma once

#include "FileOp.h"
#include "UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

class Filter;

// What lies at a path, in enough detail to tell whether it changed
// between two looks.
struct LocalEntry {
    // exist, type, size and whole-second time, as FSStat reports them.
    FILE_INFO info;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    mode_t mode = 0;
    // The time lies outside what the wire holds: info.mtime is the nearest
    // time it does hold.
    bool time_clamped = false;

    bool Exists() const { return info.exist; }
    bool IsRegular() const { return info.exist && info.type == FILE_KIND_REGULAR; }
    bool IsDirectory() const { return info.exist && info.type == FILE_KIND_DIRECTORY; }
    // Nothing about the entry changed in between (nor did it come or go).
    bool SameAs(const LocalEntry& other) const;
};

enum class LocalResult {
    kOk,
    // The watch folder itself is missing.
    kFolderMissing,
    // A directory on the way is a symbolic link.
    kBlocked,
    // A file (or anything but a directory or a link) stands where a
    // directory is needed on the way.
    kNotDirectory,
    // A name on the way exists only in another normal form.
    kComposedTwin,
    // The entry is not what the caller saw a moment ago.
    kChanged,
    // The target name is taken.
    kExists,
    kFailed,
};

const char* LocalResultText(LocalResult result);

class WatchFolder {
public:
    explicit WatchFolder(std::string root);

    const std::string& Root() const { return root_; }
    // The folder followed by the event path.
    std::string FullPath(const std::string& path) const { return root_ + path; }
    std::string WorkingDirectory() const;

    // The engine's own temporary files live there; no event may name it.
    static bool IsInWorkingDirectory(const std::string& path);
    // A share path that is not in the working directory.
    static bool IsSyncable(const std::string& path);

    // The directory holding the last component of |path|, with that name.
    struct Parent {
        UniqueFd fd;
        std::string name;
        // A parent directory is missing (and was not to be made).
        bool missing = false;
        // |name| inside |fd|, for calls that only take paths.
        std::string Path() const;
    };
    // |create| makes missing directories on the way (never the folder).
    LocalResult OpenParent(const std::string& path, bool create, Parent& parent) const;
    // The same for an entry that must be there: kFailed when a directory on
    // the way is missing.
    LocalResult OpenExistingParent(const std::string& path, Parent& parent) const;

    // A missing entry is kOk with info.exist false (kComposedTwin when a
    // twin stands in its place).
    LocalResult Stat(const std::string& path, LocalEntry& entry) const;
    // The regular file at |path|, open for reading; kFailed for anything
    // else there.
    LocalResult OpenRegular(const std::string& path, UniqueFd& file) const;
    // MD4 checksum text of the regular file at |path|.
    LocalResult Checksum(const std::string& path, std::string& checksum) const;

    // Creates the missing parents of |path| (owned by the daemon's owner).
    LocalResult MakeParents(const std::string& path) const;
    // Creates |path| as a directory; an existing directory is success.
    LocalResult MakeDirectory(const std::string& path) const;
    // Moves the finished file |temp_path| to |path|. |seen| is what stood
    // there when the work began: if that changed meanwhile nothing is
    // moved (kChanged); when nothing stood there the move never replaces
    // what appeared meanwhile.
    LocalResult Install(const std::string& temp_path, const std::string& path, const LocalEntry& seen) const;
    // Renames |path| to |new_name| in the same directory, never replacing
    // an entry (kExists).
    LocalResult RenameNoReplace(const std::string& path, const std::string& new_name) const;
    // Moves |from| to |to| (making |to|'s parents), never replacing an
    // entry.
    LocalResult Move(const std::string& from, const std::string& to) const;
    // Removes the file (or link) at |path| if it is still |seen|.
    LocalResult RemoveFile(const std::string& path, const LocalEntry& seen) const;
    // Moves |path| into the working directory in one step; |moved| is
    // where it went. Its note (WorkingDirectory.h) stays until
    // ForgetMovedTree once it has left again.
    LocalResult MoveToWorkingDirectory(const std::string& path, std::string& moved) const;
    // Moves |moved| (inside the working directory) back to |path|, never
    // replacing an entry.
    LocalResult MoveBack(const std::string& moved, const std::string& path) const;

    LocalResult SetTimes(const std::string& path, uint32_t mtime) const;
    LocalResult Chown(const std::string& path) const;
    // Whether |path| has attributes the filter lets travel.
    bool HasAttributes(const std::string& path, const Filter& filter) const;
    // Applies a received attribute file to |path|.
    LocalResult UnpackAttributes(const std::string& attribute_file, const std::string& path,
                                 const Filter& filter) const;
    // Packs |path|'s attributes into the attribute file |attribute_file|
    // (outside the tree), which is created.
    LocalResult PackAttributes(const std::string& path, const std::string& attribute_file, const Filter& filter) const;
    // Copies |path|'s attributes onto the file |target| (outside the tree).
    LocalResult CopyAttributesTo(const std::string& path, const std::string& target, const Filter& filter) const;

private:
    // The folder, opened by its configured name.
    LocalResult OpenRoot(UniqueFd& root) const;

    std::string root_;
};

// MD4 checksum text of the regular file |name| inside |dir_fd| (not
// through a link); false when it cannot be read.
bool ChecksumAt(int dir_fd, const std::string& name, std::string& checksum);
// MD4 checksum text of the open file.
bool ChecksumOfFd(int fd, std::string& checksum);
// True when |dir_fd| holds an entry whose name differs from |name| but
// composes to it.
bool HasComposedTwin(int dir_fd, const std::string& name);
// Fills |entry| from a stat result.
void FillLocalEntry(const struct stat& st, const std::string& full_path, const std::string& name, LocalEntry& entry);
