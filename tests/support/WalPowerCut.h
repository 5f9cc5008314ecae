// What a power cut leaves of an SQLite database in WAL mode, for crash
// tests: the database file as it is, and its log only up to some byte (the
// rest never reached the disk), optionally with the frame after the cut
// present but torn.
//
// Take the copy while the writer is idle and before it checkpoints (the
// log must still hold the commits under test). Opening the copy runs
// SQLite's own recovery, as the next start of the daemon would.
#pragma once

#include "SqliteHandle.h"

#include <cstddef>
#include <string>
#include <vector>

namespace walcut {

// The byte offset just past each commit frame of `wal_path`, in log order;
// empty when the log is missing or holds no commit.
std::vector<size_t> CommitEnds(const std::string& wal_path);
// The size of one frame of the log (header and page); 0 when unreadable.
size_t FrameSize(const std::string& wal_path);

enum class Tail {
    kNone,       // the log ends at the cut
    kTornFrame,  // one more frame follows the cut, its page half written
    kLostFrame,  // the frame after the cut is lost, every later one was written
};

// Copies `db_path` to `copy_path` and its log, cut after `wal_bytes`, to
// `copy_path` + "-wal". False when a file cannot be read or written.
bool CopyCut(const std::string& db_path, const std::string& copy_path, size_t wal_bytes, Tail tail = Tail::kNone);

// A copy opened as the next start would open it: the first read recovers
// the log. The connection does not fold the log into the file when it
// closes, which would cost a disk sync per copy.
class Reader {
public:
    explicit Reader(const std::string& db_path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const;

private:
    SqliteDb db_;
};

}  // namespace walcut
