// The daemon's start-up sequence and its final clean-up.
#pragma once

#include "WorkingDirectory.h"

#include <string>

class SFSysInfo;

constexpr const char* kLogFileSuffix = "/../log/syncfolder_c.log";
constexpr const char* kDebugSwitchSuffix = "/../log/syncfolder_c.debug";
constexpr int kLogRotateCount = 20;

// initialize's result when another daemon uses the database folder or the
// watch folder, and the exit status the daemon then ends with.
constexpr int kInitFolderInUse = -2;
constexpr int kFolderInUseExitStatus = 3;
// initialize's result when the daemon was told to end while it waited for
// its event database; it then ends with status 0.
constexpr int kInitEnded = -3;

// Brings up every process-wide service in order. -1 when the daemon cannot
// run (the filter file cannot be loaded), kInitFolderInUse when another
// daemon runs on its folders (nothing was written then), kInitEnded when
// terminate came while the event database could not be opened. In native mode
// only the detached child returns.
int initialize(SFSysInfo& configuration);
void destroy();
