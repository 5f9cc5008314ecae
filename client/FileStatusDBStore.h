// The file status database as the task manager's status store.
#pragma once

#include "FileStatusStore.h"

class FileStatusDBStore : public FileStatusStore {
public:
    int SetSyncStatus(const std::string& full_path, bool directory, int status) override;
    int RemoveSyncStatus(const std::string& full_path) override;
};
