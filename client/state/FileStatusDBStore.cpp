/*
 * Adapts the static FileStatusDB calls to the FileStatusStore interface. Single sets and removals
 * build a FileStatusInfo and turn any nonzero database result into -1. A batch goes straight to
 * the database's applyChanges, and Settle runs its checkpointIfDue.
 */
#include "FileStatusDBStore.h"

#include "FileStatusDB.h"

namespace {

constexpr int32_t kFileTypeFile = 0;
constexpr int32_t kFileTypeFolder = 1;

}  // namespace

int FileStatusDBStore::SetSyncStatus(const std::string& full_path, bool directory, int status) {
    FileStatusInfo info;
    // A folder is stored as 1 and a file as 0; FileStatusStore::Apply reads any nonzero fileType
    // back as a directory.
    info.fileType = directory ? kFileTypeFolder : kFileTypeFile;
    info.syncStatus = status;
    info.path = full_path;
    return FileStatusDB::setFileSyncStat(info) == 0 ? 0 : -1;
}

int FileStatusDBStore::RemoveSyncStatus(const std::string& full_path) {
    FileStatusInfo info;
    info.path = full_path;
    return FileStatusDB::rmFileSyncStat(info) == 0 ? 0 : -1;
}

void FileStatusDBStore::Apply(const std::vector<FileStatusInfo>& changes, std::vector<size_t>& failed) {
    FileStatusDB::applyChanges(changes, failed);
}

void FileStatusDBStore::Settle() { FileStatusDB::checkpointIfDue(); }
