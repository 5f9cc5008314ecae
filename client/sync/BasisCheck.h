// The basis check of a download: before the server's version of an entry
// takes the place of the local one, is the local entry still what the
// event database recorded as synced (safe to replace), does it hold
// changes the server does not know (kept as a conflict copy), is it
// already the server's version, or has it vanished?
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum BasisVerdict : int {
    BASIS_FAILED = -3,
    BASIS_UNCHANGED = 0,  // the record describes it: replace it
    BASIS_CHANGED = 1,    // local changes: keep them as a conflict copy
    BASIS_SAME = 2,       // already the new state: only attributes apply
    BASIS_VANISHED = 3,   // the recorded entry is gone
};

struct BasisFacts {
    // The record (a record is known when its sync id is not 0).
    bool record_known = false;
    bool record_is_directory = false;
    uint64_t record_size = 0;
    std::string record_checksum;
    // What stands at the path now.
    bool local_exists = false;
    bool local_is_directory = false;
    bool local_is_regular = false;
    uint64_t local_size = 0;
    // The server's new state.
    bool object_is_directory = false;
    uint64_t content_size = 0;
    std::string content_checksum;
};

// Computes the local file's checksum when the check needs it: 0, or -1.
using LocalChecksum = std::function<int(std::string& checksum)>;

// The verdict; messages go to the worker's log. The local checksum is
// asked for at most once.
int CheckBasis(const BasisFacts& facts, const LocalChecksum& local_checksum);
