// The share's files as plain files under one directory. Every operation
// walks from the share's root descriptor one component at a time without
// following symbolic links, so neither a path from a client nor a link a
// person left in the tree can lead a write outside the share.
#pragma once

#include "ConfinedDir.h"
#include "UniqueFd.h"

#include <cstdint>
#include <string>
#include <vector>

class ShareFiles {
public:
    using Components = std::vector<std::string>;

    // |share_dir| and |temp_dir| must exist on the same file system:
    // content is written in the temporary folder and renamed into place.
    int Open(const std::string& share_dir, const std::string& temp_dir);

    // Renames the finished file |temp_path| (inside the temporary folder)
    // to |components|, creating missing parent directories.
    int Install(const std::string& temp_path, const Components& components) const;
    // A directory at |components| and its missing parents; an existing
    // directory is success.
    int MakeDirectory(const Components& components) const;
    // Takes |components| (file or tree) out of the share in one rename and
    // deletes it; a missing entry is success.
    int RemoveTree(const Components& components) const;
    int Move(const Components& from, const Components& to) const;
    // The regular file at |components| for reading; invalid if it is
    // missing or anything else.
    UniqueFd OpenFile(const Components& components) const;

    const std::string& TempDir() const { return temp_path_; }

private:
    // The directory that holds the last component, or an invalid
    // descriptor (missing parent without |create|, or a parent that is not
    // a directory).
    UniqueFd OpenParent(const Components& components, bool create) const;

    UniqueFd root_;
    UniqueFd temp_;
    std::string temp_path_;
};

// Sets access and modification time of the file at |path|.
int SetFileTime(const std::string& path, uint32_t mtime);
