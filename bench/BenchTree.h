// The folder tree the file-list and rescan benchmarks work on, and the
// event-database rows that describe it as synced.
#pragma once

#include <cstddef>
#include <string>

class FileList;

// Creates about `entries` folders and one-byte files under `root` (an
// existing folder): three levels of ten folders, the files in the leaves,
// each file name distinct as in a real folder. The number made.
size_t MakeBenchTree(const std::string& root, size_t entries);

// Writes one present row per entry of `list` into the event database at
// `db_path` (created with the daemon's schema beforehand), in one
// transaction, each committed long after its time (one signature file
// beside the database) as a tree synced long ago. The number written.
size_t FillEventDatabase(const std::string& db_path, const FileList& list);
