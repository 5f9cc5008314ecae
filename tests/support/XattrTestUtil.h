// Extended-attribute helpers for tests that work on real files.
#pragma once

#include <map>
#include <string>

// True when the file system under `dir` stores user attributes.
bool UserXattrsSupported(const std::string& dir);
// Sets the raw local name (for example "user.x"); false on failure.
bool SetRawXattr(const std::string& path, const std::string& name, const std::string& value);
// The "user." attributes of `path` (not following a symbolic link), by raw name.
std::map<std::string, std::string> UserXattrs(const std::string& path);

#define SKIP_WITHOUT_USER_XATTRS(dir)                                                                  \
    do {                                                                                               \
        if (!UserXattrsSupported(dir))                                                                 \
            GTEST_SKIP() << "the file system under " << (dir) << " does not store user extended attributes"; \
    } while (0)
