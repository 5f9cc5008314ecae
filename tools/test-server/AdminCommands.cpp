/*
 * Runs one admin subcommand against the share store and turns the result into an exit status.
 * Every change is forced and committed under the updater name "admin"; Report maps each
 * StoreStatus to a message on standard error or, on success, prints the store's current sync id.
 * PutFile first copies the local file into the store's temporary directory so the commit works
 * from a stable snapshot.
 */
#include "AdminCommands.h"

#include "FileOp.h"
#include "ProtoClient.h"
#include "SyncPath.h"
#include "TempFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Who the share's records name as the author of these changes.
constexpr const char* kAdminUpdater = "admin";

int Refuse(const char* command, const std::string& text) {
    fprintf(stderr, "sync-test-server %s: %s\n", command, text.c_str());
    return 1;
}

// Only kOk prints the sync id; if that id cannot be read nothing is printed, yet the status is
// still 0.
int Report(const char* command, const std::string& path, StoreStatus status, ShareStore& store) {
    switch (status) {
        case StoreStatus::kOk: break;
        case StoreStatus::kNoEntry: return Refuse(command, "no entry '" + path + "'");
        case StoreStatus::kConflict: return Refuse(command, "'" + path + "' is in the way or of the wrong kind");
        case StoreStatus::kChanged:
        case StoreStatus::kFailed: return Refuse(command, "cannot change '" + path + "'");
    }
    uint64_t sync_id = 0;
    if (store.CurrentSyncId(sync_id) == 0) printf("%" PRIu64 "\n", sync_id);
    return 0;
}

int Put(const std::string& path, const std::string& local, ShareStore& store) {
    std::string error;
    const StoreStatus status = PutFile(store, path, local, error);
    // A read or copy error is reported in its own words before the store status is looked at.
    if (!error.empty()) return Refuse("put", error);
    return Report("put", path, status, store);
}

int MakeDirectory(const std::string& path, ShareStore& store) {
    // A forced change would replace a file; a person asking for a
    // directory does not mean that.
    ShareEntry entry;
    if (store.Lookup(path, entry) == 1 && entry.exists && entry.type == kFileTypeFile)
        return Refuse("mkdir", "'" + path + "' is a file");
    ShareChange change;
    change.path = path;
    change.type = kFileTypeDirectory;
    change.force = true;
    change.updater = kAdminUpdater;
    ShareEntry result;
    return Report("mkdir", path, store.Commit(change, result), store);
}

}  // namespace

StoreStatus PutFile(ShareStore& store, const std::string& path, const std::string& local, std::string& error) {
    struct stat info;
    // The local file must be a regular file; its modification time, taken here, becomes the
    // entry's time, converted to 32 bits.
    if (stat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read '" + local + "'";
        return StoreStatus::kFailed;
    }
    // The share gets a copy taken now; the local file may change after.
    TempFile copy(store.TempDir());
    struct stat copied;
    if (copy.create() != 0 || FSCopy(local, copy.getPath(), false) != 0 ||
        stat(copy.getPath().c_str(), &copied) != 0) {
        error = "cannot copy '" + local + "'";
        return StoreStatus::kFailed;
    }
    ShareChange change;
    change.path = path;
    change.type = kFileTypeFile;
    change.force = true;
    change.content_file = copy.getPath();
    // Size and checksum come from the copy, so they match the committed content even if the local
    // file changes meanwhile.
    change.size = static_cast<uint64_t>(copied.st_size);
    change.hash = FileChecksum(change.content_file);
    change.set_mtime = true;
    change.mtime = static_cast<uint32_t>(info.st_mtime);
    change.updater = kAdminUpdater;
    ShareEntry result;
    const StoreStatus status = store.Commit(change, result);
    // If the copy's path no longer exists after the commit, the TempFile is switched to permanent;
    // otherwise it keeps its usual handling.
    if (access(change.content_file.c_str(), F_OK) != 0) copy.convert_permanent();
    return status;
}

int RunAdminCommand(const ServerOptions& options, ShareStore& store) {
    for (const std::string& path : options.arguments) {
        // The last argument of put names a local file, not a share path, so it alone skips the
        // check; the test compares addresses, so an equal string earlier in the list is still
        // checked.
        if (&path == &options.arguments.back() && options.mode == ServerMode::kPut) break;
        if (!IsSafeSyncPath(path)) return Refuse("", "'" + path + "' is not a share path (/a/b, no . or ..)");
    }
    const std::vector<std::string>& args = options.arguments;
    switch (options.mode) {
        case ServerMode::kPut: return Put(args[0], args[1], store);
        case ServerMode::kMkdir: return MakeDirectory(args[0], store);
        case ServerMode::kRemove:
            return Report("rm", args[0], store.Remove(args[0], 0, RemoveCheck::kNone, kAdminUpdater), store);
        case ServerMode::kMove:
            return Report("mv", args[0], store.Move(args[0], args[1], kAdminUpdater), store);
        // Serving is not a subcommand, so it falls through to the refusal below.
        case ServerMode::kServe: break;
    }
    return Refuse("", "no subcommand");
}
