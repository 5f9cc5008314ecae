/*
 * Turns one FsChange into the binary record a given client receives, or into nothing when the
 * change lies outside that client's tree. Paths are rebased from the real root onto the client's
 * own folder. A path too long for an argument becomes a dropped-events record on a folder that
 * fits, which tells the client to rescan there.
 */
#include "RecordFormatter.h"

#include "PathInfo.h"
#include "TreePath.h"

namespace {

// The record's pid field: the changing process is not known.
constexpr int32_t kUnknownPid = 0;
// The side of a move that lies outside the client's tree.
constexpr const char* kOutside = "/";

// A path that fits one argument with its terminating zero.
bool Fits(const std::string& path) { return path.size() < kKfsMaxArgLength; }

// A created directory carrying the dropped-events bit: the record that asks the client to rescan a
// folder.
std::string DroppedRecord(const std::string& folder) {
    return KfsRecordWriter(FSE_CREATE_DIR | FSE_CONTAINS_DROPPED_EVENTS, kUnknownPid)
        .AddString(folder)
        .AddFinfo(InfoOf(folder, true))
        .Finish();
}

// The deepest folder of `path` (a client path) that fits; the folder itself
// at worst, which always fits.
std::string FittingAncestor(std::string path, const std::string& folder) {
    while (!Fits(path) && path.size() > folder.size()) path = ParentOf(path);
    return path;
}

bool FormatSingle(const FsChange& change, const ClientTree& tree, std::string& record) {
    // A single change outside this client's tree is not its record.
    if (!IsUnder(change.path, tree.root)) return false;
    const std::string path = Rebase(change.path, tree.root, tree.folder);
    if (!Fits(path)) {
        record = DroppedRecord(FittingAncestor(path, tree.folder));
        return true;
    }
    record = KfsRecordWriter(change.type, kUnknownPid).AddString(path).AddFinfo(change.info).Finish();
    return true;
}

bool FormatRename(const FsChange& change, const ClientTree& tree, std::string& record) {
    // An empty side lies outside every watched tree, and so outside this one too.
    const bool from_in = !change.path.empty() && IsUnder(change.path, tree.root);
    const bool to_in = !change.new_path.empty() && IsUnder(change.new_path, tree.root);
    if (!from_in && !to_in) return false;
    // A move from outside into the tree becomes a rename from "/", and a move out becomes a rename
    // to "/".
    const std::string from = from_in ? Rebase(change.path, tree.root, tree.folder) : kOutside;
    const std::string to = to_in ? Rebase(change.new_path, tree.root, tree.folder) : kOutside;
    if (!Fits(from) || !Fits(to)) {
        // Both sides matter: the whole folder is rescanned.
        record = DroppedRecord(tree.folder);
        return true;
    }
    record = KfsRecordWriter(FSE_RENAME, kUnknownPid)
                 .AddString(from)
                 .AddFinfo(change.info)
                 .AddString(to)
                 .AddFinfo(change.info)
                 .Finish();
    return true;
}

}  // namespace

bool IsTreeGoneFor(const FsChange& change, const ClientTree& tree) {
    // True when the client's root is the gone path or lies below it.
    return change.scope == FsChange::Scope::kTreeGone && IsUnder(tree.root, change.path);
}

bool FormatRecord(const FsChange& change, const ClientTree& tree, std::string& record) {
    switch (change.scope) {
        case FsChange::Scope::kEveryone:
            // Lost events reach every client as a record with no arguments.
            record = KfsRecordWriter(change.type, kUnknownPid).Finish();
            return true;
        case FsChange::Scope::kTreeGone:
            if (!IsTreeGoneFor(change, tree)) return false;
            // The client's folder, in its own spelling, renamed to outside.
            record = KfsRecordWriter(FSE_RENAME, kUnknownPid)
                         .AddString(tree.folder)
                         .AddFinfo(GoneInfo(true))
                         .AddString(kOutside)
                         .AddFinfo(GoneInfo(true))
                         .Finish();
            return true;
        case FsChange::Scope::kTree:
            break;
    }
    // Other tree changes split on their kind, since only FSE_RENAME has two paths.
    return change.type == FSE_RENAME ? FormatRename(change, tree, record) : FormatSingle(change, tree, record);
}
