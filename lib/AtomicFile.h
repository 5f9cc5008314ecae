// Replacing a small file so that a reader sees either the old content or
// the new one, never a torn mix, and a crash leaves one of the two.
#pragma once

#include <sys/types.h>

#include <string>

// Writes `content` to a temporary file beside `path` with permission bits
// `mode`, flushes it to disk and renames it over `path`. 0, or -1 with errno
// set (the temporary file is removed and `path` left as it was).
int WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode);
