// One change the daemon saw, in absolute paths of the file system (watched
// trees resolved to their real paths). Each client gets it as a record in
// its own terms: its own spelling of its folder, and "/" for a side outside
// its tree.
#pragma once

#include "KfsEvent.h"

#include <cstdint>
#include <string>

struct FsChange {
    enum class Scope {
        // Goes to each client whose tree holds one of the paths.
        kTree,
        // The directory `path` is gone (deleted or moved): goes, as a rename
        // of the client's folder to "/", to each client whose folder is that
        // directory or lies below it.
        kTreeGone,
        // Events were lost: a bare FSE_EVENTS_DROPPED to every client.
        kEveryone,
    };

    Scope scope = Scope::kTree;
    // FSE kind, with FSE_CONTAINS_DROPPED_EVENTS for a directory that
    // cannot be watched.
    uint32_t type = 0;
    // Empty: outside every watched tree (the source of a move in).
    std::string path;
    // The destination of an FSE_RENAME; empty: outside every watched tree.
    std::string new_path;
    // The changed object's information, for both paths of a rename.
    kfs_event_arg_finfo info;

    static FsChange Single(uint32_t type, const std::string& path, const kfs_event_arg_finfo& info) {
        FsChange change;
        change.type = type;
        change.path = path;
        change.info = info;
        return change;
    }
    static FsChange Rename(const std::string& from, const std::string& to, const kfs_event_arg_finfo& info) {
        FsChange change = Single(FSE_RENAME, from, info);
        change.new_path = to;
        return change;
    }
    static FsChange TreeGone(const std::string& path) {
        FsChange change;
        change.scope = Scope::kTreeGone;
        change.type = FSE_RENAME;
        change.path = path;
        return change;
    }
    static FsChange EventsDropped() {
        FsChange change;
        change.scope = Scope::kEveryone;
        change.type = FSE_EVENTS_DROPPED;
        return change;
    }
};
