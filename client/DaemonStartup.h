// The daemon's start-up sequence and its final clean-up.
#pragma once

#include <string>

class SFSysInfo;

constexpr const char* kLogFileSuffix = "/../log/syncfolder_c.log";
constexpr const char* kDebugSwitchSuffix = "/../log/syncfolder_c.debug";
constexpr const char* kWorkingDirectoryName = "/.ZevolanWorkingDirectory";
constexpr int kLogRotateCount = 20;

// Brings up every process-wide service in order. -1 when the daemon cannot
// run (the filter file cannot be loaded). In native mode only the detached
// child returns.
int initialize(SFSysInfo& configuration);
void destroy();
