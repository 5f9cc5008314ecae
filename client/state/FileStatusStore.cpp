/*
 * Default batch write: each change, in order, goes to RemoveSyncStatus when its status is
 * FSTAT_NONE and to SetSyncStatus otherwise. The positions of nonzero results are collected in
 * failed, which is cleared first.
 */
#include "FileStatusStore.h"

void FileStatusStore::Apply(const std::vector<FileStatusInfo>& changes, std::vector<size_t>& failed) {
    failed.clear();
    for (size_t i = 0; i < changes.size(); ++i) {
        const FileStatusInfo& change = changes[i];
        const int rc = change.syncStatus == FSTAT_NONE
                           ? RemoveSyncStatus(change.path)
                           : SetSyncStatus(change.path, change.fileType != 0, change.syncStatus);
        if (rc != 0) failed.push_back(i);
    }
}
