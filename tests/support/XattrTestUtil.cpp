/*
 * Probes and reads extended attributes with the l-variants of the calls, so a symbolic link's own
 * attributes are used rather than those of its target.
 */
#include "XattrTestUtil.h"

#include "TestDir.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

// Creates an empty probe file, tries to set a user attribute on it, and removes it. The result is
// false when the filesystem refuses user attributes.
bool UserXattrsSupported(const std::string& dir) {
    std::string probe = dir + "/.xattr-probe";
    WriteFileText(probe, "");
    bool supported = lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return supported;
}

bool SetRawXattr(const std::string& path, const std::string& name, const std::string& value) {
    return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::map<std::string, std::string> UserXattrs(const std::string& path) {
    std::map<std::string, std::string> attrs;
    std::string list(65536, '\0');
    // The names come back NUL-separated in a 64 KiB buffer and are walked by strlen + 1. A failure
    // or an empty list gives an empty map. Only names starting with "user." are kept, and a value
    // that cannot be read is skipped.
    ssize_t size = llistxattr(path.c_str(), &list[0], list.size());
    if (size <= 0) return attrs;
    for (size_t pos = 0; pos < static_cast<size_t>(size); pos += strlen(&list[pos]) + 1) {
        std::string name(&list[pos]);
        if (name.compare(0, 5, "user.") != 0) continue;
        std::string value(65536, '\0');
        ssize_t length = lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
        if (length < 0) continue;
        value.resize(static_cast<size_t>(length));
        attrs[name] = value;
    }
    return attrs;
}
