// One change as one client's record, byte for byte in the stream's format:
// its type word, a process id of 0 (inotify does not tell who made the
// change), the first path and its file information, for a rename the
// second path and its file information, the end marker.
//
// Paths are spelled from the client's own folder; a side outside its tree
// is "/". A path too long for one argument is replaced by a record with the
// dropped-events bit for the deepest folder that fits, so the client
// rescans there.
#pragma once

#include "FsChange.h"

#include <string>

// The client's view: its folder as the file system has it, and as it
// spelled it when it registered.
struct ClientTree {
    std::string root;
    std::string folder;
};

// False when the change does not concern this client.
bool FormatRecord(const FsChange& change, const ClientTree& tree, std::string& record);
// The folder itself is gone (a kTreeGone change that concerns the client).
bool IsTreeGoneFor(const FsChange& change, const ClientTree& tree);
