// The working directory inside the watch folder, where the workers build
// new content before it moves into place. It is the daemon's own: private
// to the owner, never synced, and emptied at every start (a run that was
// killed leaves its half-built files there).
#pragma once

#include <string>

// Makes |watch_folder|'s working directory a directory of mode 0700 and
// removes everything in it, logging each entry. 0, or -1 when it cannot
// be made.
int PrepareWorkingDirectory(const std::string& watch_folder);
// Makes the working directory again if it went missing while the daemon
// runs, and keeps it mode 0700; its contents are left alone. 0, or -1.
int EnsureWorkingDirectory(const std::string& watch_folder);
