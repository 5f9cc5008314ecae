// The share as the server keeps it under its root folder:
//   share/        the files, as plain files a person can look at
//   server.db     metadata (MetaDb)
//   signatures/   signatures of earlier contents, by checksum, for deltas
//   attributes/   attribute files, by checksum (stored, not interpreted)
//   tmp/          files being received or built
//   lock          serialises changes between the server and the
//                 subcommands that change the share while it runs
// Every change takes the next global sync id; all of them go through the
// lock and one transaction, and every file reaches the share by a rename.
#pragma once

#include "MetaDb.h"
#include "ShareFiles.h"
#include "UniqueFd.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class StoreStatus {
    kOk,
    kNoEntry,
    // The path is not in the state the change was planned against, or a
    // file stands where a directory is needed (or the reverse).
    kConflict,
    // A removal whose base is older than what the server holds.
    kChanged,
    kFailed,
};

// The new state of one path.
struct ShareChange {
    std::string path;
    uint8_t type = 0;
    // The entry's sync id the change was planned against; 0 when the path
    // did not exist. Ignored when |force| (administrative changes).
    uint64_t expected_sync_id = 0;
    bool force = false;
    // A verified file in the temporary folder; empty keeps the content.
    std::string content_file;
    uint64_t size = 0;
    std::string hash;
    bool set_mtime = false;
    uint32_t mtime = 0;
    // A verified attribute file in the temporary folder; empty keeps it.
    std::string attr_file;
    uint64_t attr_size = 0;
    std::string attr_hash;
    std::string updater;
};

// How a removal checks the client's base.
enum class RemoveCheck { kNone, kBase };

class ShareStore {
public:
    // Earlier versions kept per path for deltas.
    static constexpr size_t kKeptVersions = 16;

    // |clear_temp|: delete what an earlier run left in tmp/ (the server
    // does at start; subcommands must not, the server may be receiving).
    int Open(const std::string& root, bool clear_temp);

    const std::string& TempDir() const { return files_.TempDir(); }
    // The signature of the content with checksum |hash|, if one is kept.
    std::string SignaturePath(const std::string& hash) const;

    // 1 found (existing or removed), 0 never seen, -1 failure.
    int Lookup(const std::string& path, ShareEntry& entry);
    // The entry as it is now with its content (files) and attribute file
    // (when it has one) open, both taken under the lock so that they
    // match the entry. 1, 0 or -1 as Lookup.
    int Snapshot(const std::string& path, ShareEntry& entry, UniqueFd& content, UniqueFd& attributes);
    // An earlier version, or the current state when |sync_id| is the
    // entry's. 1, 0 or -1.
    int FindVersion(const std::string& path, uint64_t sync_id, ShareVersion& version);
    int CurrentSyncId(uint64_t& sync_id);
    // Entries changed after |sync_id|, oldest change first, at most
    // |limit|; |new_sync_id| is the sync id those entries bring the client
    // to (the server's when the list is complete).
    int ChangesSince(uint64_t sync_id, uint32_t limit, std::vector<ShareEntry>& entries, uint64_t& new_sync_id);

    // Applies |change|; |result| is the entry afterwards. A change that
    // alters nothing keeps the entry's sync id.
    StoreStatus Commit(const ShareChange& change, ShareEntry& result);
    // Removes the path and everything below it. With kBase a file must
    // still be at |base_sync_id| and a directory must hold nothing newer
    // than it.
    StoreStatus Remove(const std::string& path, uint64_t base_sync_id, RemoveCheck check, const std::string& updater);
    // Moves an entry (and its subtree) to a path that does not exist.
    StoreStatus Move(const std::string& from, const std::string& to, const std::string& updater);

private:
    class Guard;

    StoreStatus EnsureParents(const std::vector<std::string>& components, const std::string& updater);
    StoreStatus ApplyContent(const ShareChange& change, const std::vector<std::string>& components,
                             bool replaces_file, ShareEntry& entry);
    int StoreAttributes(const ShareChange& change);
    void DropAttributesIfUnused(const std::string& attr_hash);
    // Keeps |entry|'s state as an earlier version; |content_leaves|: its
    // content is about to be replaced, so its signature is needed.
    int RetireVersion(const ShareEntry& entry, const std::vector<std::string>& components, bool content_leaves);
    int PruneVersions(const std::string& path, size_t keep);
    int Tombstone(ShareEntry entry, const std::string& updater);
    int TakeSyncId(ShareEntry& entry, const std::string& updater);

    std::string root_;
    std::string signature_dir_;
    std::string attribute_dir_;
    MetaDb db_;
    ShareFiles files_;
    UniqueFd lock_fd_;
    std::mutex mutex_;
};

// Checksum text of a file (32 lowercase hex digits); empty on failure.
std::string FileChecksum(const std::string& path);
