// The workers' working directory inside the watch folder: private to the
// daemon's user, since unfinished downloads sit in it.
#pragma once

#include <string>

constexpr unsigned kWorkingDirectoryMode = 0700;

// Creates watch + "/.ZevolanWorkingDirectory" when missing and sets its
// mode to 0700. 0, or -1 when it cannot be made or is not a directory.
int MakeWorkingDirectory(const std::string& watch);
