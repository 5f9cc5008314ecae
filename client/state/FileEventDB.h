// The event database: the daemon's record of what is in sync with the
// server. One instance owns one connection with its statements, its group
// commit and its checkpointer; every operation takes the instance's one lock
// for its whole database work. Writes of threads that meet share a
// transaction (GroupCommit); each still returns only once its write is
// committed. The database runs in WAL mode (what a power cut may take back,
// and why that is safe, is set out beside UseWriteAheadLog in the source).
//
// The daemon works on one process-wide instance (Process()), opened at
// start-up and closed at shutdown, through the static operations at the end
// of the class; a test may open an instance of its own instead.
//
// Paths are relative to the watch folder and begin with "/"; the table keeps
// them without it. Text values are limited to kMaxTextLength bytes: longer
// ones are refused, never cut, since a cut path names another row.
//
// Results: every operation returns 0, or -1 on failure, but for the row
// stores (SetEventInfo, SetEventInfoWithInode), which return SQLite's code
// of a failed write.
#pragma once

#include "GroupCommit.h"
#include "SqliteStatementCache.h"
#include "WalCheckpointer.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

    // One present entry as a listing hands it on; `path` is as stored
    // (without the leading "/") and valid during the call only.
    struct ListedEntry {
        bool isDirectory = false;
        uint32_t mtime = 0;
        uint64_t size = 0;
        std::string_view path;
    };
    // Takes one listed entry: 0 or more, or <0 when it was not taken (the
    // listing logs it and goes on).
    using ListedEntrySink = std::function<int(const ListedEntry&)>;

    FileEventDB() = default;
    // Closes the database if it is still open.
    ~FileEventDB();
    FileEventDB(const FileEventDB&) = delete;
    FileEventDB& operator=(const FileEventDB&) = delete;

    // --- one database ---------------------------------------------------------

    // 0, or -1. Opening an open database changes nothing and succeeds.
    int Open(const std::string& path);
    // No one may use the database while it closes.
    void Close();

    // 0 when a row was read; for a directory syncID is the largest of its
    // subtree.
    int GetEventInfo(const std::string& path, ClientFileEventInfo& info);
    // 0 when entries below |path| are recorded as existing, with the
    // largest of their sync ids (a folder made on the server by the upload
    // of its entries may have no row of its own).
    int GetSyncIdBelow(const std::string& path, uint64_t& sync_id);
    // 0 or an SQLite result code; -1 when the statement cannot be built.
    int SetEventInfo(const ClientFileEventInfo& info);
    // SetEventInfo and SetPathInode in one commit, as a worker stores what
    // it synced. The result is SetEventInfo's; an inode that could not be
    // set leaves |inode_set| false and the row stands without it, as after
    // the two calls.
    int SetEventInfoWithInode(const ClientFileEventInfo& info, uint64_t inode, bool& inode_set);
    // Deletes the path and its subtree; their signature files go with them.
    int RemoveEventInfo(const std::string& path);
    // Like RemoveEventInfo, first raising the parent's syncID to the entry's.
    int RemoveEventInfoRaisingParent(const std::string& path);
    int GetSyncId(uint64_t& sync_id);
    int SetSyncId(uint64_t sync_id);
    // Whether anything was ever synced: a row, or a stored sync id.
    int HasRecords(bool& any);
    int SetPathInode(const std::string& path, uint64_t inode);
    int GetPathByInode(uint64_t inode, std::string& path);
    // Hands `add` every present entry strictly below `root` ("/" or empty:
    // all).
    int ForEachListedEntry(const std::string& root, const ListedEntrySink& add);
    // Calls `each` for every present file strictly below `root` with its
    // path ("/a"), time and signature path filled in: what a rescan needs
    // to tell which records' size and time it may trust.
    int ForEachFileCommit(const std::string& root, const std::function<void(const ClientFileEventInfo&)>& each);

    // --- the process's database -------------------------------------------------
    //
    // Each operation below is the one of the same name above, on Process().

    // Never destroyed: a thread may still reach it while the process ends.
    static FileEventDB& Process();

    static int initialize(const std::string& path) { return Process().Open(path); }
    static void destroy() { Process().Close(); }
    static int getEventInfo(const std::string& path, ClientFileEventInfo& info) {
        return Process().GetEventInfo(path, info);
    }
    static int getSyncIdBelow(const std::string& path, uint64_t& sync_id) {
        return Process().GetSyncIdBelow(path, sync_id);
    }
    static int setEventInfo(const ClientFileEventInfo& info) { return Process().SetEventInfo(info); }
    static int setEventInfoWithInode(const ClientFileEventInfo& info, uint64_t inode, bool& inode_set) {
        return Process().SetEventInfoWithInode(info, inode, inode_set);
    }
    static int rmEventInfo(const std::string& path) { return Process().RemoveEventInfo(path); }
    static int rmEventInfoV3(const std::string& path) { return Process().RemoveEventInfoRaisingParent(path); }
    static int getSyncId(uint64_t& sync_id) { return Process().GetSyncId(sync_id); }
    static int setSyncId(uint64_t sync_id) { return Process().SetSyncId(sync_id); }
    static int hasRecords(bool& any) { return Process().HasRecords(any); }
    static int setPathInode(const std::string& path, uint64_t inode) { return Process().SetPathInode(path, inode); }
    static int getPathByInode(uint64_t inode, std::string& path) { return Process().GetPathByInode(inode, path); }
    static int forEachFileCommit(const std::string& root,
                                 const std::function<void(const ClientFileEventInfo&)>& each) {
        return Process().ForEachFileCommit(root, each);
    }

    // The SQL function "remove_signature": deletes the signature file named
    // by its argument (see SignMgr::removeSignature) and returns 0.
    static void SQLRemoveSignatureFunction(sqlite3_context* context, int argc, sqlite3_value** argv);

private:
    // The kept statement for `sql`, prepared on first use; mutex_ held.
    sqlite3_stmt* Kept(const char* sql, int& rc);
    // Runs one write with mutex_ held, committed together with the writes
    // of other threads (see GroupCommit).
    int CommitWrite(const std::function<int()>& write);
    int InsertRowLocked(const ClientFileEventInfo& info, const std::string& path);
    // The row, and its inode when |inode| is given (|inode_set| tells).
    int StoreRow(const ClientFileEventInfo& info, const uint64_t* inode, bool& inode_set);
    int SetInodeLocked(const std::string& stored, uint64_t inode);
    int RemoveSubtreeLocked(const std::string& path);
    // The largest syncID of a directory and everything below it.
    void ReadSubtreeMaxLocked(const std::string& path, ClientFileEventInfo& info);
    // The signature file of the row at `path`, if it names one.
    std::vector<std::string> SignaturesOfRowLocked(const std::string& path);

    sqlite3* db_ = nullptr;
    // Guards db_, statements_ and every use of the connection; SQLite's own
    // mutex would only be a second lock around the same work.
    std::mutex mutex_;
    std::string path_;
    // Kept from first use until Close.
    SqliteStatementCache statements_;
    std::string insert_statement_;
    // The writers' queue: three workers committing at once share
    // transactions.
    GroupCommit group_commit_;
    // Folds the log into the database outside mutex_.
    WalCheckpointer checkpointer_;
};
