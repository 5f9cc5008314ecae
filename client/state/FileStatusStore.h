// Where the per-path sync status that the UI badges files with is kept,
// keyed by full path. The file-status database implements it.
#pragma once

#include "FileStatusDB.h"

#include <cstddef>
#include <string>
#include <vector>

class FileStatusStore {
public:
    virtual ~FileStatusStore() = default;
    // 0 or -1.
    virtual int SetSyncStatus(const std::string& full_path, bool directory, int status) = 0;
    // Removes the row of `full_path` and every row below it; 0 or -1.
    virtual int RemoveSyncStatus(const std::string& full_path) = 0;
    // Applies the changes in their order: a syncStatus of 0 removes, any
    // other sets. `failed` receives the positions of those not written. A
    // store that can write a batch at once does so; this one goes change by
    // change.
    virtual void Apply(const std::vector<FileStatusInfo>& changes, std::vector<size_t>& failed);
    // Called after a batch, outside every lock of its writers: housekeeping
    // that may wait for the disk goes here.
    virtual void Settle() {}
};
