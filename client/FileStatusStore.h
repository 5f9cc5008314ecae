// Where the per-path sync status that the UI badges files with is kept,
// keyed by full path. The file-status database implements it.
#pragma once

#include <string>

class FileStatusStore {
public:
    virtual ~FileStatusStore() = default;
    // 0 or -1.
    virtual int SetSyncStatus(const std::string& full_path, bool directory, int status) = 0;
    // Removes the row of `full_path` and every row below it; 0 or -1.
    virtual int RemoveSyncStatus(const std::string& full_path) = 0;
};
