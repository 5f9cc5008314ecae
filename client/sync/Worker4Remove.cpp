// The server removed an entry: it goes from the watch folder too, unless
// it holds changes the server never saw; those are kept as a conflict
// copy. Nothing is deleted that the event database does not record as
// synced, byte for byte.
#include "Worker4.h"

#include "ConfinedDir.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "TaskContext.h"
#include "UniqueDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

int Worker4::RemoveLocal(const std::string& path) {
    LocalEntry local;
    const LocalResult looked = folder_.Stat(path, local);
    switch (looked) {
    case LocalResult::kOk:
        break;
    case LocalResult::kFolderMissing:
        return LocalProblem("RemoveLocal", path, looked);
    case LocalResult::kBlocked:
    case LocalResult::kNotDirectory:
    case LocalResult::kComposedTwin:
        // What stands there is not the synced entry (a link or a file in
        // place of a directory, a name in another normal form): it stays,
        // and only the record goes.
        LOG_WARNING("RemoveLocal: '%s' is left alone: %s\n", path.c_str(), LocalResultText(looked));
        local = LocalEntry();
        break;
    default:
        LOG_WARNING("RemoveLocal: File '%s' cannot be removed\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    if (!local.Exists()) {
        LOG_INFO("RemoveLocal: '%s' has already been removed\n", path.c_str());
        (void)FileEventDB::rmEventInfoV3(path);
        notify_type_ = NOTIFY_REMOVED_LOCAL;
        return 0;
    }
    ClientFileEventInfo record;
    const bool known = ReadRecord(path, record);
    const bool synced = known && (local.IsDirectory() ? record.fileType != 0 : MatchesRecord(path, local, record));
    if (synced) {
        LOG_DEBUG("Removing local '%s'\n", path.c_str());
        if (local.IsDirectory()) {
            if (RemoveDirectory(path) != 0) {
                LOG_ERROR("RemoveDirectory: Failed to remove '%s'\n", path.c_str());
                return -SYNC_ERR_SYSTEM;
            }
        } else {
            const LocalResult removed = folder_.RemoveFile(path, local);
            if (removed != LocalResult::kOk) {
                if (removed != LocalResult::kChanged) LOG_ERROR("RemoveLocal: Failed to remove path '%s'\n", path.c_str());
                return LocalProblem("RemoveLocal", path, removed);
            }
        }
    } else {
        LOG_INFO("RemoveLocal: Detect local modification to '%s', resolve conflict\n", path.c_str());
        int server_count = 0, local_count = 0;
        context_.Counts(server_count, local_count);
        if (local_count > 0) {
            LOG_INFO("RemoveLocal: Still local events, keep the file\n");
        } else if (KeepConflictCopy(path, local.IsDirectory()) != 0) {
            return -SYNC_ERR_SYSTEM;
        }
    }
    if (FileEventDB::rmEventInfoV3(path) != 0) {
        LOG_ERROR("RemoveLocal: Failed to remove database record for '%s'\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    notify_type_ = NOTIFY_REMOVED_LOCAL;
    return 0;
}

int Worker4::RemoveDirectory(const std::string& path) {
    // A tree with local changes is never moved away: it stays, renamed.
    TreeSnapshot snapshot;
    if (!TreeMatchesRecords(path, snapshot)) {
        LOG_INFO("RemoveDirectory: '%s' holds changes not synced yet; keeping it as a conflict copy\n",
                 path.c_str());
        return KeepConflictCopy(path, true) == 0 ? 0 : -1;
    }
    std::string moved;
    if (folder_.MoveToWorkingDirectory(path, moved) != LocalResult::kOk) {
        LOG_ERROR("RemoveDirectory: failed to remove directory '%s'.\n", path.c_str());
        return -1;
    }
    // Out of everyone's way now; a change made in the moment before the
    // move still brings the tree back.
    UniqueFd tree = OpenConfinedDir(moved);
    if (!tree.valid() || !TreeUnchangedSince(tree.get(), path, snapshot)) {
        LOG_INFO("RemoveDirectory: '%s' changed while it was removed; keeping it as a conflict copy\n",
                 path.c_str());
        std::string copy;
        if (checker_.restoreConflictCopy(folder_, moved, path, config_.ClientGet(), copy) == 0) {
            QueueConflictCopy(copy, true);
            return 0;
        }
        if (folder_.MoveBack(moved, path) == LocalResult::kOk) return -1;
        LOG_CRIT("RemoveDirectory: '%s' could not be put back; it is kept at '%s'\n", path.c_str(), moved.c_str());
        return -1;
    }
    (void)FSRemove(moved, false);
    return 0;
}

namespace {

// The names in the directory open at |dir_fd| (without "." and "..");
// false when it cannot be read.
bool ListNames(int dir_fd, std::vector<std::string>& names) {
    UniqueFd copy(openat(dir_fd, ".", kConfinedDirFlags));
    if (!copy.valid()) return false;
    UniqueDir dir(fdopendir(copy.get()));
    if (!dir) return false;
    copy.release();
    errno = 0;
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return errno == 0;
}

}  // namespace

bool Worker4::TreeMatchesRecords(const std::string& path, TreeSnapshot& snapshot) const {
    WatchFolder::Parent parent;
    if (folder_.OpenParent(path, false, parent) != LocalResult::kOk || parent.missing) return false;
    UniqueFd tree(openat(parent.fd.get(), parent.name.c_str(), kConfinedDirFlags));
    return tree.valid() && TreeMatchesRecords(tree.get(), path, snapshot);
}

bool Worker4::TreeMatchesRecords(int dir_fd, const std::string& path, TreeSnapshot& snapshot) const {
    std::vector<std::string> names;
    if (!ListNames(dir_fd, names)) return false;
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        // The record first: a worker removing the entry for the server
        // deletes the file before the record, so a missing record with
        // the entry still there means it was never synced.
        ClientFileEventInfo record;
        const bool known = ReadRecord(child, record);
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone meanwhile: nothing to keep.
            if (errno == ENOENT) continue;
            return false;
        }
        if (!known) {
            LOG_INFO("RemoveDirectory: '%s' is not synced\n", child.c_str());
            return false;
        }
        LocalEntry local;
        FillLocalEntry(st, folder_.FullPath(child), name, local);
        bool same = false;
        if (local.IsDirectory()) {
            UniqueFd below(openat(dir_fd, name.c_str(), kConfinedDirFlags));
            same = record.fileType != 0 && below.valid() && TreeMatchesRecords(below.get(), child, snapshot);
        } else if (local.IsRegular() && !LocallyModified(local.info, record, std::string())) {
            std::string checksum;
            same = ChecksumAt(dir_fd, name, checksum) && checksum == record.fileCheckSum;
        }
        if (!same) {
            LOG_INFO("RemoveDirectory: '%s' changed since it was synced\n", child.c_str());
            return false;
        }
        snapshot[child] = local;
    }
    return true;
}

bool Worker4::TreeUnchangedSince(int dir_fd, const std::string& path, const TreeSnapshot& snapshot) const {
    std::vector<std::string> names;
    if (!ListNames(dir_fd, names)) return false;
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        const auto seen = snapshot.find(child);
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        if (seen == snapshot.end()) return false;
        LocalEntry now;
        FillLocalEntry(st, folder_.FullPath(child), name, now);
        if (now.IsDirectory()) {
            // A directory's own times change as entries go; what is in it
            // is what counts.
            UniqueFd below(openat(dir_fd, name.c_str(), kConfinedDirFlags));
            if (!seen->second.IsDirectory() || !below.valid() || !TreeUnchangedSince(below.get(), child, snapshot))
                return false;
        } else if (!now.SameAs(seen->second)) {
            return false;
        }
    }
    return true;
}

int Worker4::RenameLocal(const std::string& from, const std::string& to) {
    LOG_DEBUG("Move local file from '%s' to '%s'\n", from.c_str(), to.c_str());
    return folder_.Move(from, to) == LocalResult::kOk ? 0 : -1;
}
