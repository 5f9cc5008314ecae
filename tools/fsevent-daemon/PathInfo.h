// The file information a record carries for a path.
#pragma once

#include "KfsEvent.h"

#include <string>

// From the path itself (not following a final link); when it is gone, only
// the file type, from what the kernel said of it.
kfs_event_arg_finfo InfoOf(const std::string& path, bool is_dir);
// For a path that no longer exists.
kfs_event_arg_finfo GoneInfo(bool is_dir);
