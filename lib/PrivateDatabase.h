// A database holds the user's file names, hashes and sync state: nobody
// else may read it. SQLite creates a new file with mode 0644 under the
// umask, and gives its write-ahead log and shared-memory files the mode of
// the database, so the database file is made (or tightened) here first.
#pragma once

#include <string>

// Creates |path| empty with mode 0600 when it does not exist; otherwise
// takes the group and other bits off it and off the SQLite files beside it
// ("-wal", "-shm", "-journal"). Links are not followed. Safe while SQLite
// has the files open in this process. A path SQLite does
// not take as a file name (":memory:", "file:" URIs, empty) is left alone.
// 0, or -1 with errno set.
int KeepDatabasePrivate(const std::string& path);
