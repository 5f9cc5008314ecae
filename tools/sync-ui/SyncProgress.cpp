#include "SyncProgress.h"

std::string SyncProgress::Text() const {
    if (syncing == 0) return "nothing syncing";
    return std::to_string(done) + " of " + std::to_string(done + syncing) + " done (" + std::to_string(syncing) +
           " syncing)";
}
