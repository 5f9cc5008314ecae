// Detaching the daemon when it runs without the UI.
#pragma once

#include <string>

class SFSysInfo;

constexpr const char* kPidFilePrefix = "VantorelClient_";

// The pid file's path, or empty when the session id cannot name a file.
std::string PidFilePath(const std::string& pid_dir, const std::string& session);
// Writes "<pid>\n" without following a symlink; false on failure.
bool WritePidFile(const std::string& path, int pid);
// Forks: the parent exits (0, or 1 when the fork failed); the child starts
// a new session, returns to the watch folder and writes its pid file.
void DetachNative(const SFSysInfo& config);
