// Extended attributes of a local file, seen through the names they travel
// under. A packed name X is the local "user.X"; attributes of every other
// namespace (security., trusted., system.) are invisible here, so a peer
// can never set them.
#pragma once

#include "UniqueFd.h"

#include <cstddef>
#include <string>
#include <vector>

namespace localxattr {

constexpr const char* kNamespacePrefix = "user.";
// The largest value the kernel stores; larger ones cannot exist locally.
constexpr size_t kValueMax = 65536;

// Opens `path` for attribute access. A final symbolic link is refused
// (ELOOP), and a FIFO does not block.
UniqueFd OpenForAttributes(const char* path);

// All functions work on a descriptor opened without following a final
// symbolic link, and return 0 or -1 with errno set.
// A file system without attributes lists none.
int ListNames(int fd, std::vector<std::string>& names);
// ENODATA when absent, E2BIG when larger than `max_size`.
int Get(int fd, const std::string& name, std::string& value, size_t max_size);
int Set(int fd, const std::string& name, const std::string& value);
// An absent attribute counts as removed.
int Remove(int fd, const std::string& name);
// True when `path` itself (not a link's target) has at least one attribute.
bool HasAny(const char* path);

// True for errors by which the file system refuses one attribute (too
// large, no room, not supported) rather than failing as a whole.
bool IsRefusal(int err);

}  // namespace localxattr
