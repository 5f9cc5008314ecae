/*
 * Keeps the share's metadata in a database and its content through ShareFiles, beside a signatures
 * folder and an attributes folder whose files are named by checksum. The lookups and changes hold
 * a Guard, which takes a thread mutex and then a CriticalSection on the root's lock file, so
 * threads and other processes using the same root take turns. Commit, Remove and Move run in a
 * Transaction that rolls back unless committed. Every entry they write gets a new sync id through
 * TakeSyncId, which is what ChangesSince lists. Removed entries stay as tombstones with exists
 * false. Replaced file contents are recorded as versions, with a signature, and pruned to
 * kKeptVersions. Open must succeed before the rest is used.
 */
#include "ShareStore.h"

#include "CriticalSection.h"
#include "FileOp.h"
#include "Logger.h"
#include "ProtoClient.h"
#include "RSApi.h"
#include "SyncPath.h"
#include "SystemError.h"
#include "TempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <ctime>

#define LOG_COMPONENT "test_server_debug"
#define LOG_UNIT "share-store"

namespace {

constexpr mode_t kFolderMode = 0755;
// The temporary folder is for the server's user alone.
constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kLockMode = 0600;
// Hex text takes two characters per digest byte.
constexpr size_t kChecksumLength = 2 * kMD4DigestLength;

// An existing entry of that name counts as success.
bool MakeFolder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
    LOG_ERROR("cannot make the folder '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
    return false;
}

// Checksums name files here: only the form the server computes passes.
bool IsChecksumText(const std::string& text) {
    // Only lowercase hex of the exact length passes, so callers lowercase first. An empty hash, as
    // a directory has, fails, and no file is touched for it.
    return text.size() == kChecksumLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return isdigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string Lowercase(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first |count| components, each after a slash: {"a","b","c"} with 2 gives "/a/b".
std::string JoinPath(const std::vector<std::string>& components, size_t count) {
    std::string path;
    for (size_t index = 0; index < count; ++index) path += "/" + components[index];
    return path;
}

// Seconds, cut to 32 bits like the stored mtime.
uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// A transaction rolled back unless committed.
class Transaction {
public:
    explicit Transaction(MetaDb& db) : db_(db) {}
    ~Transaction() {
        if (open_) db_.Rollback();
    }
    // open_ is set only when the begin succeeded, so the destructor rolls back only a transaction
    // that exists.
    bool Begin() { return open_ = db_.Begin() == 0; }
    bool Commit() {
        // Cleared before committing, so a failed commit is rolled back here once and not again by
        // the destructor.
        open_ = false;
        if (db_.Commit() == 0) return true;
        db_.Rollback();
        return false;
    }

private:
    MetaDb& db_;
    bool open_ = false;
};

// Nothing the change asks for differs from the entry.
bool ChangesNothing(const ShareEntry& entry, const ShareChange& change) {
    // An empty content or attribute file means the change does not touch that part; hashes are
    // compared in lowercase.
    return entry.type == change.type && (change.content_file.empty() || Lowercase(change.hash) == entry.hash) &&
           (!change.set_mtime || change.mtime == entry.mtime) &&
           (change.attr_file.empty() || Lowercase(change.attr_hash) == entry.attr_hash);
}

}  // namespace

// An empty string when the file cannot be read.
std::string FileChecksum(const std::string& path) {
    MD4Digest digest;
    if (RSCalcMD4(path, digest) != 0) return std::string();
    return MD4ToHex(digest);
}

// The thread lock first, then the lock between processes.
class ShareStore::Guard {
public:
    // Every Guard takes the two locks in the same order, so two threads never hold them in
    // opposite orders.
    explicit Guard(ShareStore& store) : thread_(store.mutex_), process_(store.lock_fd_.get()) {
        thread_.start();
        process_.start();
    }

private:
    CriticalSection thread_;
    CriticalSection process_;
};

int ShareStore::Open(const std::string& root, bool clear_temp) {
    root_ = root;
    signature_dir_ = root + "/signatures";
    attribute_dir_ = root + "/attributes";
    const std::string share_dir = root + "/share";
    const std::string temp_dir = root + "/tmp";
    // The folders come first: the lock file, the database and the share all live in them.
    if (!MakeFolder(root, kFolderMode) || !MakeFolder(share_dir, kFolderMode) ||
        !MakeFolder(signature_dir_, kFolderMode) || !MakeFolder(attribute_dir_, kFolderMode) ||
        !MakeFolder(temp_dir, kPrivateMode))
        return -1;
    lock_fd_.reset(open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode));
    if (!lock_fd_.valid()) {
        LOG_ERROR("cannot open the lock file in '%s': %s\n", root.c_str(), SystemErrorText(errno).c_str());
        return -1;
    }
    // The temporary folder is emptied under the guard, so this does not happen while another
    // holder of the lock is writing there.
    if (clear_temp) {
        Guard guard(*this);
        (void)FSRemove(temp_dir);
        if (!MakeFolder(temp_dir, kPrivateMode)) return -1;
    }
    if (db_.Open(root + "/server.db") != 0) return -1;
    return files_.Open(share_dir, temp_dir);
}

std::string ShareStore::SignaturePath(const std::string& hash) const {
    return signature_dir_ + "/" + hash + ".sig";
}

// 1 when the path has an entry (current or tombstone), 0 when it has none, negative on error.
int ShareStore::Lookup(const std::string& path, ShareEntry& entry) {
    Guard guard(*this);
    return db_.GetEntry(path, entry);
}

// The path is split before the guard, so a bad path costs no lock. The files are opened under the
// guard, so they match |entry| even if a later commit renames new files over those names. The
// result is the lookup's, so a tombstone returns 1 with no descriptors.
int ShareStore::Snapshot(const std::string& path, ShareEntry& entry, UniqueFd& content, UniqueFd& attributes) {
    std::vector<std::string> components;
    if (!SplitSyncPath(path, components)) return -1;
    Guard guard(*this);
    const int found = db_.GetEntry(path, entry);
    if (found != 1 || !entry.exists) return found;
    if (entry.type == kFileTypeFile) content = files_.OpenFile(components);
    if (IsChecksumText(entry.attr_hash))
        attributes.reset(open((attribute_dir_ + "/" + entry.attr_hash).c_str(), O_RDONLY | O_CLOEXEC));
    return found;
}

// The current entry answers for its own sync id; older ids come from the version table.
int ShareStore::FindVersion(const std::string& path, uint64_t sync_id, ShareVersion& version) {
    Guard guard(*this);
    ShareEntry entry;
    const int found = db_.GetEntry(path, entry);
    if (found < 0) return -1;
    if (found == 1 && entry.exists && entry.sync_id == sync_id) {
        version = ShareVersion{entry.sync_id, entry.type, entry.size, entry.hash, entry.attr_hash};
        return 1;
    }
    return db_.GetVersion(path, sync_id, version);
}

int ShareStore::CurrentSyncId(uint64_t& sync_id) {
    Guard guard(*this);
    return db_.GetSyncId(sync_id);
}

// With limit 10000 and exactly 10000 entries, the new sync id is the last entry's, and the client
// pulls again from there. A shorter list returns the database's current sync id, and a limit of 0
// always does.
int ShareStore::ChangesSince(uint64_t sync_id, uint32_t limit, std::vector<ShareEntry>& entries,
                             uint64_t& new_sync_id) {
    Guard guard(*this);
    if (db_.GetChangedSince(sync_id, limit, entries) != 0) return -1;
    // A cut list brings the client only as far as its last entry; it asks
    // again for the rest.
    if (limit > 0 && entries.size() == limit) {
        new_sync_id = entries.back().sync_id;
        return 0;
    }
    return db_.GetSyncId(new_sync_id);
}

// Every write of an entry goes through here, so each change gets a fresh sync id and names its
// updater.
int ShareStore::TakeSyncId(ShareEntry& entry, const std::string& updater) {
    if (db_.NextSyncId(entry.sync_id) != 0) return -1;
    entry.updater = updater;
    return db_.PutEntry(entry);
}

// Checks each proper prefix: for /a/b/c, /a and then /a/b. A missing or tombstoned prefix is
// recreated as a directory with a new sync id; a file there is a conflict.
StoreStatus ShareStore::EnsureParents(const std::vector<std::string>& components, const std::string& updater) {
    for (size_t count = 1; count < components.size(); ++count) {
        ShareEntry parent;
        const std::string path = JoinPath(components, count);
        const int found = db_.GetEntry(path, parent);
        if (found < 0) return StoreStatus::kFailed;
        if (found == 1 && parent.exists) {
            if (parent.type != kFileTypeDirectory) return StoreStatus::kConflict;
            continue;
        }
        parent = ShareEntry();
        parent.path = path;
        parent.type = kFileTypeDirectory;
        parent.exists = true;
        parent.mtime = Now();
        if (TakeSyncId(parent, updater) != 0) return StoreStatus::kFailed;
    }
    return StoreStatus::kOk;
}

// Deletes the first size - |keep| versions the database lists. With 5 versions and |keep| 3,
// indexes 0 and 1 go; with |keep| 0, all go. A signature is unlinked only when no remaining
// version has its hash.
int ShareStore::PruneVersions(const std::string& path, size_t keep) {
    std::vector<ShareVersion> versions;
    if (db_.GetVersions(path, versions) != 0) return -1;
    for (size_t index = 0; index + keep < versions.size(); ++index) {
        const ShareVersion& old = versions[index];
        uint64_t users = 0;
        if (db_.DeleteVersion(path, old.sync_id) != 0 || db_.CountVersionsWithHash(old.hash, users) != 0) return -1;
        if (users == 0 && IsChecksumText(old.hash)) (void)unlink(SignaturePath(old.hash).c_str());
    }
    return 0;
}

int ShareStore::RetireVersion(const ShareEntry& entry, const std::vector<std::string>& components,
                              bool content_leaves) {
    // The signature is built only when the content is about to be replaced and none exists for
    // that hash.
    const std::string signature = SignaturePath(entry.hash);
    if (content_leaves && IsChecksumText(entry.hash) && access(signature.c_str(), F_OK) != 0) {
        // Without it a client at this version gets whole content later.
        UniqueFd content = files_.OpenFile(components);
        // Built in the temporary folder and renamed, so a signature file appears only once
        // complete; a failure only warns, and the version is still recorded.
        TempFile built(TempDir());
        if (!content.valid() || built.create() != 0 ||
            RSCalcSign(DescriptorPath(content.get()), built.getPath()) != 0 ||
            rename(built.getPath().c_str(), signature.c_str()) != 0) {
            LOG_WARNING("cannot keep the signature of '%s' at sync id %llu\n", entry.path.c_str(),
                        static_cast<unsigned long long>(entry.sync_id));
        } else {
            built.convert_permanent();
        }
    }
    const ShareVersion version{entry.sync_id, entry.type, entry.size, entry.hash, entry.attr_hash};
    if (db_.PutVersion(entry.path, version) != 0) return -1;
    return PruneVersions(entry.path, kKeptVersions);
}

StoreStatus ShareStore::ApplyContent(const ShareChange& change, const std::vector<std::string>& components,
                                     bool current, ShareEntry& entry) {
    // A directory replaces a current file: the file's versions and content are removed first.
    if (change.type == kFileTypeDirectory) {
        if (current && entry.type == kFileTypeFile) {
            // A file becomes a directory: its versions mean nothing now.
            if (PruneVersions(entry.path, 0) != 0 || files_.RemoveTree(components) != 0)
                return StoreStatus::kFailed;
        }
        if (files_.MakeDirectory(components) != 0) return StoreStatus::kFailed;
        entry.type = kFileTypeDirectory;
        entry.size = 0;
        entry.hash.clear();
        return StoreStatus::kOk;
    }
    const bool replaces = current && entry.type == kFileTypeFile;
    // Content equal to the current file's hash is not installed again.
    const bool new_content =
        !change.content_file.empty() && !(replaces && Lowercase(change.hash) == entry.hash);
    if (replaces && RetireVersion(entry, components, new_content) != 0) return StoreStatus::kFailed;
    // The explicit time wins, then the current entry's, then now.
    const uint32_t mtime = change.set_mtime ? change.mtime : (current ? entry.mtime : Now());
    if (new_content) {
        (void)SetFileTime(change.content_file, mtime);
        if (files_.Install(change.content_file, components) != 0) return StoreStatus::kFailed;
        entry.size = change.size;
        entry.hash = Lowercase(change.hash);
    } else if (change.set_mtime) {
        // The time a person sees; the database holds the one that counts.
        UniqueFd content = files_.OpenFile(components);
        const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        if (content.valid()) (void)futimens(content.get(), times);
    }
    entry.type = kFileTypeFile;
    return StoreStatus::kOk;
}

// Files are named by their checksum, so an existing file already holds these bytes, and the
// uploaded file is then left where it was.
int ShareStore::StoreAttributes(const ShareChange& change) {
    const std::string hash = Lowercase(change.attr_hash);
    if (!IsChecksumText(hash)) return -1;
    const std::string target = attribute_dir_ + "/" + hash;
    // Named by checksum: an existing file already holds these bytes.
    if (access(target.c_str(), F_OK) == 0) return 0;
    if (rename(change.attr_file.c_str(), target.c_str()) == 0) return 0;
    LOG_ERROR("cannot store an attribute file: %s\n", SystemErrorText(errno).c_str());
    return -1;
}

// Runs after the entry was rewritten, so the count no longer includes the entry that let go of the
// hash.
void ShareStore::DropAttributesIfUnused(const std::string& attr_hash) {
    uint64_t users = 0;
    if (!IsChecksumText(attr_hash) || db_.CountAttributeUsers(attr_hash, users) != 0 || users != 0) return;
    (void)unlink((attribute_dir_ + "/" + attr_hash).c_str());
}

// The checks, in order: the sync id the client expects, with 0 for an absent or tombstoned entry;
// no file over a directory; no new file without content. A change that alters nothing returns the
// current entry without a new sync id.
StoreStatus ShareStore::Commit(const ShareChange& change, ShareEntry& result) {
    std::vector<std::string> components;
    if (!SplitSyncPath(change.path, components)) return StoreStatus::kFailed;
    Guard guard(*this);
    Transaction transaction(db_);
    ShareEntry entry;
    const int found = transaction.Begin() ? db_.GetEntry(change.path, entry) : -1;
    if (found < 0) return StoreStatus::kFailed;
    const bool current = found == 1 && entry.exists;
    // A directory made again where one appeared meanwhile (a child's upload
    // created it) is the same directory, as when it was there before.
    const bool same_directory = current && entry.type == kFileTypeDirectory && change.type == kFileTypeDirectory;
    if (!change.force && !same_directory && (current ? entry.sync_id : 0) != change.expected_sync_id)
        return StoreStatus::kConflict;
    // A directory is never replaced by a file here, and a file needs
    // content to start from.
    if (current && entry.type == kFileTypeDirectory && change.type == kFileTypeFile) return StoreStatus::kConflict;
    if (!current && change.type == kFileTypeFile && change.content_file.empty()) return StoreStatus::kConflict;
    if (current && ChangesNothing(entry, change)) {
        result = entry;
        return StoreStatus::kOk;
    }
    StoreStatus status = EnsureParents(components, change.updater);
    if (status != StoreStatus::kOk) return status;
    // Kept before ApplyContent and the attribute update rewrite the entry.
    const std::string old_attributes = current ? entry.attr_hash : std::string();
    if (!current) {
        entry = ShareEntry();
        entry.path = change.path;
    }
    status = ApplyContent(change, components, current, entry);
    if (status != StoreStatus::kOk) return status;
    // An existing entry keeps its time unless the change sets one.
    if (change.set_mtime || !current) entry.mtime = change.set_mtime ? change.mtime : Now();
    if (!change.attr_file.empty()) {
        if (StoreAttributes(change) != 0) return StoreStatus::kFailed;
        entry.attr_hash = Lowercase(change.attr_hash);
        entry.attr_size = change.attr_size;
    }
    entry.exists = true;
    if (TakeSyncId(entry, change.updater) != 0) return StoreStatus::kFailed;
    // After TakeSyncId, so the count sees the entry with its new attribute hash.
    if (old_attributes != entry.attr_hash) DropAttributesIfUnused(old_attributes);
    if (!transaction.Commit()) return StoreStatus::kFailed;
    result = entry;
    return StoreStatus::kOk;
}

// Works on a copy that keeps path and type; the new sync id makes pulls report the removal.
int ShareStore::Tombstone(ShareEntry entry, const std::string& updater) {
    const std::string attributes = entry.attr_hash;
    if (PruneVersions(entry.path, 0) != 0) return -1;
    entry.exists = false;
    entry.size = 0;
    entry.hash.clear();
    entry.attr_hash.clear();
    entry.attr_size = 0;
    if (TakeSyncId(entry, updater) != 0) return -1;
    DropAttributesIfUnused(attributes);
    return 0;
}

// Missing and tombstoned paths are kNoEntry. A file passes the kBase check only at exactly
// |base_sync_id|. A directory passes only when neither it nor any existing descendant is newer:
// with base 40, a child at 42 makes it kChanged. The files go first, then the tombstones.
StoreStatus ShareStore::Remove(const std::string& path, uint64_t base_sync_id, RemoveCheck check,
                               const std::string& updater) {
    std::vector<std::string> components;
    if (!SplitSyncPath(path, components)) return StoreStatus::kFailed;
    Guard guard(*this);
    Transaction transaction(db_);
    ShareEntry entry;
    std::vector<ShareEntry> subtree;
    const int found = transaction.Begin() ? db_.GetEntry(path, entry) : -1;
    if (found < 0 || db_.GetSubtree(path, subtree) != 0) return StoreStatus::kFailed;
    if (found == 0 || !entry.exists) return StoreStatus::kNoEntry;
    subtree.erase(std::remove_if(subtree.begin(), subtree.end(), [](const ShareEntry& e) { return !e.exists; }),
                  subtree.end());
    if (check == RemoveCheck::kBase) {
        // A directory counts as changed when anything that still exists in
        // it is newer than the client's view of it.
        const bool newer_inside = std::any_of(subtree.begin(), subtree.end(),
                                              [&](const ShareEntry& e) { return e.sync_id > base_sync_id; });
        if (entry.type == kFileTypeFile ? entry.sync_id != base_sync_id
                                        : entry.sync_id > base_sync_id || newer_inside)
            return StoreStatus::kChanged;
    }
    if (files_.RemoveTree(components) != 0 || Tombstone(entry, updater) != 0) return StoreStatus::kFailed;
    for (const ShareEntry& inner : subtree)
        if (Tombstone(inner, updater) != 0) return StoreStatus::kFailed;
    return transaction.Commit() ? StoreStatus::kOk : StoreStatus::kFailed;
}

StoreStatus ShareStore::Move(const std::string& from, const std::string& to, const std::string& updater) {
    std::vector<std::string> from_components, to_components;
    if (!SplitSyncPath(from, from_components) || !SplitSyncPath(to, to_components)) return StoreStatus::kFailed;
    // Refuses a move onto itself or into its own subtree; the trailing slash lets /a move to /ab.
    if (to == from || to.compare(0, from.size() + 1, from + "/") == 0) return StoreStatus::kConflict;
    Guard guard(*this);
    Transaction transaction(db_);
    ShareEntry source, target;
    std::vector<ShareEntry> moved;
    const int found = transaction.Begin() ? db_.GetEntry(from, source) : -1;
    const int taken = found < 0 ? -1 : db_.GetEntry(to, target);
    if (taken < 0 || db_.GetSubtree(from, moved) != 0) return StoreStatus::kFailed;
    if (found == 0 || !source.exists) return StoreStatus::kNoEntry;
    // An existing target is a conflict, while a tombstone there is written over.
    if (taken == 1 && target.exists) return StoreStatus::kConflict;
    StoreStatus status = EnsureParents(to_components, updater);
    if (status != StoreStatus::kOk) return status;
    if (files_.Move(from_components, to_components) != 0) return StoreStatus::kFailed;
    moved.insert(moved.begin(), source);
    for (const ShareEntry& old : moved) {
        if (!old.exists) continue;
        ShareEntry copy = old;
        // From /a to /b, /a/x becomes /b/x. The source was put first in the list, so its copy
        // comes first.
        copy.path = to + old.path.substr(from.size());
        // The copy first: it keeps the attribute file in use.
        if (TakeSyncId(copy, updater) != 0 || Tombstone(old, updater) != 0) return StoreStatus::kFailed;
    }
    return transaction.Commit() ? StoreStatus::kOk : StoreStatus::kFailed;
}
