// What the torture run asserts once the last round has settled: the watch
// folder and the share hold the same tree (conflict copies aside, and
// listed), no file on either side is torn, the working directory is empty
// and the three databases are sound.
#pragma once

#include "SyncFixture.h"
#include "TortureMutator.h"

#include <string>
#include <vector>

struct TortureFindings {
    size_t files_compared = 0;
    // One line per entry that differs between the two trees.
    std::vector<std::string> differences;
    // "watch /a/b" or "share /a/b": content that no version had.
    std::vector<std::string> torn;
    std::vector<std::string> conflict_copies;
    // Entries left in the working directory.
    std::vector<std::string> leftovers;
    // "event-db.sqlite: <what integrity_check said>".
    std::vector<std::string> damaged_databases;

    bool Clean() const {
        return differences.empty() && torn.empty() && leftovers.empty() && damaged_databases.empty();
    }
};

// The trees and the working directory; run while the daemon is idle.
TortureFindings CheckTortureTrees(SyncFixture& sync, const TortureMutator& mutator);
// PRAGMA integrity_check of the daemon's databases, added to |findings|;
// run once the daemon has stopped.
void CheckTortureDatabases(const SyncFixture& sync, TortureFindings& findings);
