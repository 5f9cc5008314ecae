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

// Makes |watch_folder|'s working directory a directory of mode 0700 and
// removes everything in it but the marker and the lock, logging each entry. 0, or -1 when it cannot
// be made.
int PrepareWorkingDirectory(const std::string& watch_folder);
// Makes |watch_folder|'s working directory a directory of mode 0700 (in
// place of anything else of that name); its contents are left alone. 0, or
// -1.
int MakeWorkingDirectory(const std::string& watch_folder);
// Makes the working directory again if it went missing while the daemon
// runs, and keeps it mode 0700; its contents are left alone. 0, or -1.
int EnsureWorkingDirectory(const std::string& watch_folder);
