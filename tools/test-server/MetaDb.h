// The share's metadata in SQLite: one row per path ever seen (removed
// paths stay as rows with exist = 0, so a pull reports their removal), the
// earlier versions whose signatures are kept for deltas, and the global
// sync id. Callers serialise access (ShareStore holds its lock around
// every use) and group changes in transactions.
#pragma once

#include "SqliteHandle.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ShareEntry {
    std::string path;
    uint8_t type = 0;
    bool exists = false;
    uint64_t sync_id = 0;
    uint64_t size = 0;
    uint32_t mtime = 0;
    std::string hash;
    std::string updater;
    // Checksum of the stored attribute file; empty when there is none.
    std::string attr_hash;
    uint64_t attr_size = 0;
};

// An earlier state of a path, kept to answer a download against it.
struct ShareVersion {
    uint64_t sync_id = 0;
    uint8_t type = 0;
    uint64_t size = 0;
    std::string hash;
    std::string attr_hash;
};

class MetaDb {
public:
    int Open(const std::string& path);

    int Begin();
    int Commit();
    void Rollback();

    // 1 found, 0 no row, -1 failure.
    int GetEntry(const std::string& path, ShareEntry& entry);
    int PutEntry(const ShareEntry& entry);
    // Existing and removed entries below |path| (not |path| itself), in
    // path order.
    int GetSubtree(const std::string& path, std::vector<ShareEntry>& entries);
    // Entries changed after |sync_id|, oldest change first, at most |limit|.
    int GetChangedSince(uint64_t sync_id, uint32_t limit, std::vector<ShareEntry>& entries);
    // How many existing entries use the attribute file |attr_hash|.
    int CountAttributeUsers(const std::string& attr_hash, uint64_t& count);

    int GetSyncId(uint64_t& sync_id);
    // Takes the next sync id (within the caller's transaction).
    int NextSyncId(uint64_t& sync_id);

    int PutVersion(const std::string& path, const ShareVersion& version);
    int GetVersion(const std::string& path, uint64_t sync_id, ShareVersion& version);
    int GetVersions(const std::string& path, std::vector<ShareVersion>& versions);
    int DeleteVersion(const std::string& path, uint64_t sync_id);
    // How many kept versions (of any path) have the content |hash|.
    int CountVersionsWithHash(const std::string& hash, uint64_t& count);

private:
    // A statement that resets itself when the caller is done with it.
    class Use;

    int Exec(const char* sql);
    // The prepared statement for |sql|, made on first use and kept (every
    // commit runs the same handful of statements).
    sqlite3_stmt* Prepare(const std::string& sql);

    SqliteDb db_;
    std::map<std::string, SqliteStmt> statements_;
};
