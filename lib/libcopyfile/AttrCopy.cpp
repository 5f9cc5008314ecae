// Copy and check: attributes between two local files, and whether a file
// has any. The filter plays no part in either.
#include "CopyfileDiag.h"
#include "CopyfileOps.h"
#include "LocalXattr.h"
#include "copyfile_zevo.h"

#include <cerrno>
#include <cstring>

namespace copyfile_ops {
namespace {

// Clears the destination before copying so that it ends up with the source's set, stopping at the
// first removal that fails. localxattr::Remove counts an attribute already gone as removed.
int RemoveAllButQuarantine(int fd) {
    std::vector<std::string> names;
    if (localxattr::ListNames(fd, names) != 0) return -1;
    for (const std::string& name : names) {
        if (name == kQuarantineName) continue;
        if (localxattr::Remove(fd, name) != 0) {
            COPYFILE_DIAG("cannot remove attr \"%s\": %s", copyfile_diag::Printable(name).c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

// 0, COPYFILE_ATTR_REFUSED or -1.
int CopyAllButQuarantine(int from, int to) {
    std::vector<std::string> names;
    if (localxattr::ListNames(from, names) != 0) return -1;
    int result = 0;
    for (const std::string& name : names) {
        if (name == kQuarantineName) continue;
        std::string value;
        if (localxattr::Get(from, name, value, localxattr::kValueMax) != 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            COPYFILE_DIAG("cannot read attr \"%s\": %s", copyfile_diag::Printable(name).c_str(), strerror(errno));
            return -1;
        }
        if (localxattr::Set(to, name, value) == 0) continue;
        // errno is saved because printing the diagnostic may change it. Only refusals such as
        // ENOSPC or ENOTSUP let the loop go on, and they turn the result into
        // COPYFILE_ATTR_REFUSED.
        int err = errno;
        COPYFILE_DIAG("cannot set attr \"%s\": %s", copyfile_diag::Printable(name).c_str(), strerror(err));
        if (!localxattr::IsRefusal(err)) {
            errno = err;
            return -1;
        }
        result = COPYFILE_ATTR_REFUSED;
    }
    return result;
}

}  // namespace

int CopyAttributes(const char* src, const char* dst) {
    UniqueFd from = localxattr::OpenForAttributes(src);
    UniqueFd to = localxattr::OpenForAttributes(dst);
    if (!from.valid() || !to.valid()) {
        // Names whichever file failed to open, and names src when both failed.
        COPYFILE_DIAG("cannot open %s: %s", from.valid() ? dst : src, strerror(errno));
        return -1;
    }
    // Destination attributes are removed before any is copied, so a failure part way leaves the
    // destination with only some of them.
    if (RemoveAllButQuarantine(to.get()) != 0) return -1;
    return CopyAllButQuarantine(from.get(), to.get());
}

// Looks only at attributes in the packed namespace, and does not follow a symlink at `path`.
int Check(const char* path) { return localxattr::HasAny(path) ? static_cast<int>(COPYFILE_XATTR) : 0; }

}  // namespace copyfile_ops
