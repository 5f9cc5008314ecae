// Where a user's own files go: the home folder and the XDG folders for
// configuration, data and runtime files.
#pragma once

#include <string>

std::string HomeDir();
// $XDG_CONFIG_HOME, else ~/.config.
std::string ConfigHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::string DataHome();
// $XDG_RUNTIME_DIR; empty when unset.
std::string RuntimeDir();
// "~" or "~/x" as the home folder; anything else unchanged.
std::string ExpandHome(const std::string& path);

// The defaults of "sync-ui setup".
std::string DefaultConfPath();
std::string DefaultWatchFolder();
std::string DefaultDbFolder();
