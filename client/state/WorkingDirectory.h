// The working directory inside the watch folder, where the workers build
// new content before it moves into place. It is the daemon's own: private
// to the owner, never synced, and emptied at every start (a run that was
// killed leaves its half-built files there).
#pragma once

#include <string>

// At the top of the watch folder; paths below are relative to the watch
// folder and start with '/'.
constexpr const char* kWorkingDirectoryName = "/.ZevolanWorkingDirectory";

// True for the working directory itself and anything inside it, where
// nothing is ever synced. |path| is relative to the watch folder.
bool IsInWorkingDirectory(const std::string& path);

// Kept in the working directory across starts: the marker that tells the
// daemon's own watch folder from another folder at its path, and the lock
// that keeps a second daemon out of the folder (WatchFolderGuard).
constexpr const char* kFolderMarkerName = "folder-id";
constexpr const char* kFolderLockName = "daemon.lock";

// A folder a worker moves into the working directory to remove it holds,
// until the worker is done with it, whatever the user changed in it. A note
// beside it (its name and this suffix) keeps its path in the watch folder,
// so that a start after a run that ended in between puts it back.
constexpr const char* kMovedTreeNoteSuffix = ".origin";

// Writes the note that |moved| (a path in the working directory) was |path|
// (relative to the watch folder), flushed to disk. 0, or -1.
int NoteMovedTree(const std::string& moved, const std::string& path);
// Removes |moved|'s note once the tree has left the working directory.
void ForgetMovedTree(const std::string& moved);

// Makes |watch_folder|'s working directory a directory of mode 0700, puts
// every noted tree back where it was (or beside it when that name is
// taken) and removes everything else in it but the marker and the lock,
// logging each entry. 0, or -1 when it cannot be made.
int PrepareWorkingDirectory(const std::string& watch_folder);
// Makes |watch_folder|'s working directory a directory of mode 0700 (in
// place of anything else of that name); its contents are left alone. 0, or
// -1.
int MakeWorkingDirectory(const std::string& watch_folder);
// Makes the working directory again if it went missing while the daemon
// runs, and keeps it mode 0700; its contents are left alone. 0, or -1.
int EnsureWorkingDirectory(const std::string& watch_folder);
