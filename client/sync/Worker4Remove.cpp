// The server removed an entry: it goes from the watch folder too, unless
// it holds changes the server never saw; those are kept as a conflict
// copy. Nothing is deleted that the event database does not record as
// synced, byte for byte. The conflict copy's event is queued at once (see
// QueueConflictCopy): the record's removal comes after it.
#include "Worker4.h"

#include "ConfinedDir.h"
#include "ErrorCodes.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "TaskContext.h"
#include "TaskManager.h"
#include "UniqueDir.h"
#include "WorkingDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#define LOG_COMPONENT "worker_debug"
// The generation the worker runs as.
#define LOG_UNIT unit_

namespace {

// How often a folder's removal looks whether the work below it is done.
constexpr int kWorkBelowPollMs = 20;

}  // namespace

bool Worker4::WaitForWorkBelow(const std::string& path) {
    // Another worker's download, upload or conflict copy below would make
    // the folder again once its tree is moved aside.
    while (manager_.ClaimFolderRemoval(path, this)) {
        if (GetState() != TASK_RUNNING) return false;
        IdleMs(kWorkBelowPollMs);
    }
    return true;
}

Worker4::Outcome Worker4::RemoveLocal(const std::string& path) {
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
        // Nothing was removed here (the user did, or our own removal's
        // echo comes back): the screen is not told twice.
        return Outcome::Done(NOTIFY_GONE);
    }
    ClientFileEventInfo record;
    const bool known = ReadRecord(path, record);
    const bool synced = known && (local.IsDirectory() ? record.fileType != 0 : MatchesRecord(path, local, record));
    if (synced) {
        LOG_DEBUG("Removing local '%s'\n", path.c_str());
        if (local.IsDirectory()) {
            if (RemoveDirectory(path, true).code != 0) {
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
    } else if (!known && CarriesNothingToSync(path, local)) {
        // Never synced and never to be: the server removed something else.
        LOG_INFO("RemoveLocal: '%s' is kept local by the filter; it stays\n", path.c_str());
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
    return Outcome::Done(NOTIFY_REMOVED_LOCAL);
}

Worker4::Outcome Worker4::RemoveDirectory(const std::string& path, bool may_stay) {
    if (!WaitForWorkBelow(path)) return -SYNC_ERR_INTERRUPTED;
    // What matches its record goes; a user's change is kept as a conflict
    // copy, and what the filter keeps local is never deleted, nor uploaded.
    TreeSnapshot snapshot;
    if (!TreeMatchesRecords(path, snapshot)) {
        LOG_INFO("RemoveDirectory: '%s' holds entries not synced; only the synced ones go\n", path.c_str());
    }
    std::string moved;
    if (folder_.MoveToWorkingDirectory(path, moved) != LocalResult::kOk) {
        LOG_ERROR("RemoveDirectory: failed to remove directory '%s'.\n", path.c_str());
        return -SYNC_ERR_SYSTEM;
    }
    // Out of everyone's way now; an entry changed in the moment before the
    // move is not what was seen, and stays.
    Remainder left;
    UniqueFd tree = OpenConfinedDir(moved);
    if (tree.valid()) {
        PruneSynced(tree.get(), path, snapshot, left);
    } else {
        left.syncs = true;
    }
    // From here on, each way the tree leaves the working directory drops its
    // note; a tree that stays keeps it, to be put back at the next start.
    if (!left.syncs && !left.local_only) {
        if (FSRemove(moved, false) == 0) ForgetMovedTree(moved);
        return 0;
    }
    if (!left.syncs && may_stay && folder_.MoveBack(moved, path) == LocalResult::kOk) {
        ForgetMovedTree(moved);
        LOG_INFO("RemoveDirectory: '%s' keeps only entries the filter keeps local; it stays, not synced\n",
                 path.c_str());
        return 0;
    }
    std::string copy;
    if (checker_.restoreConflictCopy(folder_, moved, path, config_.ClientGet(), copy) == 0) {
        ForgetMovedTree(moved);
        if (left.syncs) {
            LOG_INFO("RemoveDirectory: '%s' changed since it was synced; its changes are kept as '%s'\n",
                     path.c_str(), copy.c_str());
            QueueConflictCopy(path, copy, true);
        } else {
            LOG_INFO("RemoveDirectory: what the filter keeps local in '%s' is kept at '%s', not synced\n",
                     path.c_str(), copy.c_str());
        }
        return 0;
    }
    if (folder_.MoveBack(moved, path) == LocalResult::kOk) {
        ForgetMovedTree(moved);
        return -SYNC_ERR_SYSTEM;
    }
    LOG_CRIT("RemoveDirectory: '%s' could not be put back; it is kept at '%s'\n", path.c_str(), moved.c_str());
    return -SYNC_ERR_SYSTEM;
}

bool Worker4::KeptLocal(const std::string& path, const struct stat& st) const {
    const uint64_t length = GetFullPath(path).size();
    if (S_ISDIR(st.st_mode)) return TestDirectory(path, length) != 0;
    if (!S_ISREG(st.st_mode)) return true;
    return TestFile(path, static_cast<uint64_t>(st.st_size), length) != 0;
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
    if (folder_.OpenExistingParent(path, parent) != LocalResult::kOk) return false;
    UniqueFd tree(openat(parent.fd.get(), parent.name.c_str(), kConfinedDirFlags));
    return tree.valid() && TreeMatchesRecords(tree.get(), path, snapshot);
}

bool Worker4::TreeMatchesRecords(int dir_fd, const std::string& path, TreeSnapshot& snapshot) const {
    std::vector<std::string> names;
    if (!ListNames(dir_fd, names)) return false;
    bool all = true;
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
            all = false;
            continue;
        }
        if (!known) {
            LOG_INFO("RemoveDirectory: '%s' is not synced\n", child.c_str());
            all = false;
            continue;
        }
        LocalEntry local;
        FillLocalEntry(st, folder_.FullPath(child), name, local);
        bool same = false;
        if (local.IsDirectory()) {
            UniqueFd below(openat(dir_fd, name.c_str(), kConfinedDirFlags));
            same = record.fileType != 0 && below.valid();
            // The folder goes once nothing is left in it.
            if (same) snapshot[child] = local;
            if (same && !TreeMatchesRecords(below.get(), child, snapshot)) all = false;
        } else if (local.IsRegular() && !LocallyModified(local.info, record, std::string())) {
            std::string checksum;
            same = ChecksumAt(dir_fd, name, checksum) && checksum == record.fileCheckSum;
            if (same) snapshot[child] = local;
        }
        if (!same) {
            LOG_INFO("RemoveDirectory: '%s' changed since it was synced\n", child.c_str());
            all = false;
        }
    }
    return all;
}

void Worker4::PruneSynced(int dir_fd, const std::string& path, const TreeSnapshot& snapshot, Remainder& left) const {
    std::vector<std::string> names;
    if (!ListNames(dir_fd, names)) {
        left.syncs = true;
        return;
    }
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) left.syncs = true;
            continue;
        }
        const auto seen = snapshot.find(child);
        const bool recorded = seen != snapshot.end();
        if (!recorded && KeptLocal(child, st)) {
            left.local_only = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Remainder below;
            UniqueFd inner(openat(dir_fd, name.c_str(), kConfinedDirFlags));
            if (inner.valid()) {
                PruneSynced(inner.get(), child, snapshot, below);
            } else {
                below.syncs = true;
            }
            left.syncs = left.syncs || below.syncs;
            left.local_only = left.local_only || below.local_only;
            const bool emptied = !below.syncs && !below.local_only;
            // A new empty folder is the user's; a synced one that ended
            // empty goes.
            if (!emptied) continue;
            if (!recorded || !seen->second.IsDirectory()) {
                left.syncs = true;
            } else if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                left.syncs = true;
            }
            continue;
        }
        LocalEntry now;
        FillLocalEntry(st, folder_.FullPath(child), name, now);
        if (!recorded || !now.SameAs(seen->second)) {
            left.syncs = true;
            continue;
        }
        if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            LOG_ERROR("RemoveDirectory: cannot remove '%s'\n", child.c_str());
            left.syncs = true;
        }
    }
}

bool Worker4::CarriesNothingToSync(const std::string& path, const LocalEntry& local) const {
    const uint64_t length = GetFullPath(path).size();
    if (local.IsDirectory()) return TestDirectory(path, length) != 0 || HoldsOnlyLocalEntries(path);
    if (!local.IsRegular()) return true;
    return TestFile(path, local.info.size, length) != 0;
}

bool Worker4::HoldsOnlyLocalEntries(const std::string& path) const {
    WatchFolder::Parent parent;
    if (folder_.OpenExistingParent(path, parent) != LocalResult::kOk) return false;
    UniqueFd tree(openat(parent.fd.get(), parent.name.c_str(), kConfinedDirFlags));
    return tree.valid() && HoldsOnlyLocalEntries(tree.get(), path);
}

bool Worker4::HoldsOnlyLocalEntries(int dir_fd, const std::string& path) const {
    std::vector<std::string> names;
    if (!ListNames(dir_fd, names) || names.empty()) return false;
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (KeptLocal(child, st)) continue;
        if (!S_ISDIR(st.st_mode)) return false;
        UniqueFd below(openat(dir_fd, name.c_str(), kConfinedDirFlags));
        if (!below.valid() || !HoldsOnlyLocalEntries(below.get(), child)) return false;
    }
    return true;
}

int Worker4::RenameLocal(const std::string& from, const std::string& to) {
    LOG_DEBUG("Move local file from '%s' to '%s'\n", from.c_str(), to.c_str());
    return folder_.Move(from, to) == LocalResult::kOk ? 0 : -1;
}
