/*
 * Wraps the Linux xattr calls on descriptors so that callers see attribute names without
 * kNamespacePrefix. LocalName adds the prefix before each get, set and remove, and
 * PackedNamesFromList keeps only prefixed names and strips the prefix when listing. Get and
 * ReadNameList ask for the size, read, and retry when the data grew in between (ERANGE), up to
 * kSizeRaceRetries times.
 */
#include "LocalXattr.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace localxattr {
namespace {

// A list or value may change between asking its size and reading it.
constexpr int kSizeRaceRetries = 3;

std::string LocalName(const std::string& name) { return kNamespacePrefix + name; }

bool HasPrefix(const char* name) { return strncmp(name, kNamespacePrefix, strlen(kNamespacePrefix)) == 0; }

// Returns -1 with ERANGE if the list kept growing through every attempt. An empty list succeeds
// without a second call.
int ReadNameList(int fd, std::string& list) {
    for (int attempt = 0; attempt < kSizeRaceRetries; ++attempt) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) return -1;
        list.assign(static_cast<size_t>(size), '\0');
        if (size == 0) return 0;
        ssize_t got = flistxattr(fd, &list[0], list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return -1;
    }
    return -1;
}

std::vector<std::string> PackedNamesFromList(const std::string& list) {
    std::vector<std::string> names;
    size_t prefix_length = strlen(kNamespacePrefix);
    // The list is zero-separated, and strnlen stays within it even when the last name lacks its
    // zero. A name equal to the prefix alone is dropped.
    for (size_t pos = 0; pos < list.size();) {
        const char* name = list.c_str() + pos;
        size_t length = strnlen(name, list.size() - pos);
        if (length > prefix_length && HasPrefix(name)) names.emplace_back(name + prefix_length, length - prefix_length);
        pos += length + 1;
    }
    return names;
}

}  // namespace

UniqueFd OpenForAttributes(const char* path) {
    // O_NONBLOCK keeps an open of a FIFO from waiting, and O_NOFOLLOW refuses a symlink.
    return UniqueFd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int ListNames(int fd, std::vector<std::string>& names) {
    std::string list;
    if (ReadNameList(fd, list) != 0) {
        // A file system without attribute support counts as having no attributes.
        if (errno != ENOTSUP) return -1;
        list.clear();
    }
    names = PackedNamesFromList(list);
    return 0;
}

int Get(int fd, const std::string& name, std::string& value, size_t max_size) {
    std::string local = LocalName(name);
    for (int attempt = 0; attempt < kSizeRaceRetries; ++attempt) {
        ssize_t size = fgetxattr(fd, local.c_str(), nullptr, 0);
        if (size < 0) return -1;
        // A value larger than `max_size` fails with E2BIG before any read.
        if (static_cast<size_t>(size) > max_size) {
            errno = E2BIG;
            return -1;
        }
        value.assign(static_cast<size_t>(size), '\0');
        if (size == 0) return 0;
        ssize_t got = fgetxattr(fd, local.c_str(), &value[0], value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return -1;
    }
    return -1;
}

int Set(int fd, const std::string& name, const std::string& value) {
    return fsetxattr(fd, LocalName(name).c_str(), value.data(), value.size(), 0);
}

int Remove(int fd, const std::string& name) {
    // An attribute that is already gone counts as removed.
    if (fremovexattr(fd, LocalName(name).c_str()) == 0 || errno == ENODATA) return 0;
    return -1;
}

// Works on the path without following a symlink and makes a single attempt; any error counts as
// having no attributes.
bool HasAny(const char* path) {
    ssize_t size = llistxattr(path, nullptr, 0);
    if (size <= 0) return false;
    std::string list(static_cast<size_t>(size), '\0');
    ssize_t got = llistxattr(path, &list[0], list.size());
    if (got <= 0) return false;
    list.resize(static_cast<size_t>(got));
    return !PackedNamesFromList(list).empty();
}

// These are the errors that mean the local file system will not hold this attribute, as opposed to
// a hard failure.
bool IsRefusal(int err) {
    return err == E2BIG || err == ENOSPC || err == ERANGE || err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace localxattr
