// The event database: the daemon's record of what is in sync with the
// server. One process-wide connection, opened at start-up and closed at
// shutdown; every operation takes the one lock for its whole database work.
// Writes of threads that meet share a transaction (GroupCommit); each still
// returns only once its write is committed. The database runs in WAL mode
// (what a power cut may take back, and why that is safe, is set out beside
// UseWriteAheadLog in the source).
//
// Paths are relative to the watch folder and begin with "/"; the table keeps
// them without it. Text values are limited to kMaxTextLength bytes: longer
// ones are refused, never cut, since a cut path names another row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class FileList;

// One eventinfo row in memory.
struct ClientFileEventInfo {
    int32_t fileType = 0;  // 0 file, 1 directory
    int32_t isExist = 0;   // 0: a tombstone of a removed directory's subtree
    uint32_t fileModTime = 0;
    uint64_t syncID = 0;
    uint64_t pDirID = 0;
    uint64_t fileSize = 0;
    std::string fileCheckSum;
    std::string baseName;
    std::string path;  // with the leading "/"
    std::string filePrivilege;
    std::string updateClient;
    std::string signPath;
    std::string macHash;
    std::string windowsHash;
    std::string linuxHash;
    std::string zevoHash;
};

// One column of eventinfo: its name and whether it is numeric (1) or text (0).
struct FEventInfoField {
    const char* name;
    int kind;
};
constexpr int kFEventInfoFieldCount = 18;
extern const FEventInfoField g_FEventInfoFields[kFEventInfoFieldCount];

class FileEventDB {
public:
    static constexpr size_t kMaxTextLength = 1023;
    static constexpr size_t kMaxDBPathLength = 511;
    static constexpr size_t kFileListStatementSize = 1280;
    static constexpr size_t kInodeStatementSize = 1536;

    static int initialize(const std::string& path);
    static void destroy();

    // 0 when a row was read; for a directory syncID is the largest of its
    // subtree.
    static int getEventInfo(const std::string& path, ClientFileEventInfo& info);
    // 0 when entries below |path| are recorded as existing, with the
    // largest of their sync ids (a folder made on the server by the upload
    // of its entries may have no row of its own).
    static int getSyncIdBelow(const std::string& path, uint64_t& sync_id);
    // 0 or an SQLite result code; -1 when the statement cannot be built.
    static int setEventInfo(const ClientFileEventInfo& info);
    // setEventInfo and setPathInode in one commit, as a worker stores what
    // it synced. The result is setEventInfo's; an inode that could not be
    // set leaves |inode_set| false and the row stands without it, as after
    // the two calls.
    static int setEventInfoWithInode(const ClientFileEventInfo& info, uint64_t inode, bool& inode_set);
    // Deletes the path and its subtree; their signature files go with them.
    static int rmEventInfo(const std::string& path);
    // Like rmEventInfo, first raising the parent's syncID to the entry's.
    static int rmEventInfoV3(const std::string& path);
    static int getSyncId(uint64_t& sync_id);
    static int setSyncId(uint64_t sync_id);
    // Whether anything was ever synced: a row, or a stored sync id. 0, or -1.
    static int hasRecords(bool& any);
    static int setPathInode(const std::string& path, uint64_t inode);
    static int getPathByInode(uint64_t inode, std::string& path);
    // Adds every present entry strictly below `root` ("/" or empty: all).
    static int getFileList(FileList& list, const std::string& root);
    // Calls `each` for every present file strictly below `root` with its
    // path ("/a"), time and signature path filled in: what a rescan needs
    // to tell which records' size and time it may trust. 0, or -1.
    static int forEachFileCommit(const std::string& root, const std::function<void(const ClientFileEventInfo&)>& each);

    // The SQL function "remove_signature": deletes the signature file named
    // by its argument (see SignMgr::removeSignature) and returns 0.
    static void SQLRemoveSignatureFunction(sqlite3_context* context, int argc, sqlite3_value** argv);

private:
    // Runs one write with m_dbMutex held, committed together with the
    // writes of other threads (see GroupCommit).
    static int CommitWrite(const std::function<int()>& write);
    static std::string TombstoneStatement(const ClientFileEventInfo& info, const std::string& path);
    static int InsertRowLocked(const ClientFileEventInfo& info, const std::string& path);
    // The row, and its inode when |inode| is given (|inode_set| tells).
    static int StoreRow(const ClientFileEventInfo& info, const uint64_t* inode, bool& inode_set);
    // Whether the inode update of |stored| fits the legacy statement size.
    static bool InodeStatementFits(const std::string& stored, uint64_t inode);
    static int SetInodeLocked(const std::string& stored, uint64_t inode);
    static int RemoveSubtreeLocked(const std::string& path);

    static sqlite3* m_db;
    static std::mutex m_dbMutex;
    static std::string m_eventDBPath;
};
