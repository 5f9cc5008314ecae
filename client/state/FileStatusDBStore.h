// The file status database as the task manager's status store. Batches go
// through the database's kept connection, one transaction each.
#pragma once

#include "FileStatusStore.h"

class FileStatusDBStore : public FileStatusStore {
public:
    int SetSyncStatus(const std::string& full_path, bool directory, int status) override;
    int RemoveSyncStatus(const std::string& full_path) override;
    void Apply(const std::vector<FileStatusInfo>& changes, std::vector<size_t>& failed) override;
    void Settle() override;
};
