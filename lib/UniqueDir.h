// Owns one open directory stream and closes it when it goes out of scope.
#pragma once

#include <dirent.h>

#include <memory>

struct DirStreamCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

using UniqueDir = std::unique_ptr<DIR, DirStreamCloser>;
