/*
 * Text picks one of three forms from the counters.
 */
#include "SyncProgress.h"

#include "ByteCountText.h"

std::string SyncProgress::Text() const {
    if (so_far) {
        return std::to_string(done) + " done so far" + (bytes_done > 0 ? ", " + ByteCountText(bytes_done) : "");
    }
    if (syncing == 0) return "nothing syncing";
    // With done 3, syncing 7 and growing false: "3 of 10 done (7 syncing)".
    std::string text = std::to_string(done) + " of " + (growing ? "at least " : "") + std::to_string(done + syncing) +
                       " done (" + std::to_string(syncing) + " syncing)";
    // Bytes are shown only when a size is known.
    if (bytes_to_do > 0) text += ", " + ByteCountText(bytes_done) + " of " + ByteCountText(bytes_to_do);
    return text;
}
