// Unpack: the attributes of a received attribute file onto a local file.
// The whole file is validated before the local file is touched.
#include "AppleDouble.h"
#include "CopyfileDiag.h"
#include "CopyfileOps.h"
#include "FilterMatch.h"
#include "LocalXattr.h"
#include "copyfile_zevo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace copyfile_ops {
namespace {

// What a received attribute file asks for, read and checked in full.
struct UnpackPlan {
    appledouble::Image image;
    std::string head;           // the start of the file, values included
    std::string resource_fork;  // empty when none or too large to keep
    // Set when the fork is longer than localxattr::kValueMax; the fork is then not read, and it is
    // reported as refused when applied.
    bool fork_too_large = false;
};

// kRefused is logged and lets unpacking go on; kFailed stops it, with errno kept.
enum class SetOutcome { kSet, kRefused, kFailed };

// The resource fork the platform gives every directory; a file system that
// refuses it on a directory loses nothing.
std::string EmptyResourceFork() {
    // Built as a 16-byte head, the text, zeros up to byte 256, the head again and a 14-byte tail,
    // 286 bytes in all. It is used only to recognise a received fork equal to it.
    static const unsigned char kHead[16] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E};
    static const unsigned char kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x1C, 0x00, 0x1E, 0xFF, 0xFF};
    static const char kText[] = "This resource fork intentionally left blank   ";
    constexpr size_t kZerosEnd = 256;
    std::string fork(reinterpret_cast<const char*>(kHead), sizeof(kHead));
    fork += kText;
    fork.resize(kZerosEnd, '\0');
    fork.append(reinterpret_cast<const char*>(kHead), sizeof(kHead));
    fork.append(reinterpret_cast<const char*>(kTail), sizeof(kTail));
    return fork;
}

// Fills `out` with exactly `length` bytes from `offset`, looping over short reads and retrying on
// EINTR. Reaching end of file before `length` fails with EINVAL, and a length of 0 succeeds with
// `out` empty.
int ReadExactly(int fd, uint64_t offset, size_t length, std::string& out) {
    out.assign(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, &out[done], length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {  // shrank while we read it
            errno = EINVAL;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int LoadAttributeFile(const char* path, UnpackPlan& plan) {
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        COPYFILE_DIAG("cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        COPYFILE_DIAG("Not a regular file: %s", path);
        errno = EINVAL;
        return -1;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Reads at most kParseHeadMax bytes: a 200-byte file is read whole, a 1 MB file only up to
    // 131072. Parse is given the real size, so it checks ranges that reach past the head.
    size_t head_length = static_cast<size_t>(std::min<uint64_t>(size, appledouble::kParseHeadMax));
    if (ReadExactly(fd.get(), 0, head_length, plan.head) != 0) {
        COPYFILE_DIAG("cannot read %s: %s", path, strerror(errno));
        return -1;
    }
    std::string why;
    if (!appledouble::Parse(plan.head, size, plan.image, why)) {
        COPYFILE_DIAG("%s: %s", why.c_str(), path);
        errno = EINVAL;
        return -1;
    }
    uint64_t fork_length = plan.image.resource_fork_length;
    // An oversized fork does not fail the load; it is skipped here and later counted as refused.
    if (fork_length > localxattr::kValueMax) {
        plan.fork_too_large = true;
        return 0;
    }
    // The fork is read by its own offset and length, which Parse checked against the file size.
    if (ReadExactly(fd.get(), plan.image.resource_fork_offset, static_cast<size_t>(fork_length),
                    plan.resource_fork) != 0) {
        COPYFILE_DIAG("cannot read the resource fork of %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

// Attributes the filter names belong to this side and stay.
int RemoveUnfiltered(int fd, const Filter& filter) {
    std::vector<std::string> names;
    if (localxattr::ListNames(fd, names) != 0) return -1;
    for (const std::string& name : names) {
        // Every local attribute that passes the filter is removed, so the received set replaces
        // it; an attribute already gone counts as removed.
        if (filter_test_ea(filter, name) != FILTER_PASS) continue;
        if (localxattr::Remove(fd, name) != 0) {
            COPYFILE_DIAG("cannot remove attr \"%s\": %s", copyfile_diag::Printable(name).c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

SetOutcome SetOne(int fd, const std::string& name, const std::string& value) {
    if (localxattr::Set(fd, name, value) == 0) return SetOutcome::kSet;
    // errno is saved before the diagnostic and restored for the caller on a hard failure.
    int err = errno;
    if (localxattr::IsRefusal(err)) {
        COPYFILE_DIAG("attr \"%s\" (%zu bytes) refused by the local file system: %s",
                      copyfile_diag::Printable(name).c_str(), value.size(), strerror(err));
        return SetOutcome::kRefused;
    }
    COPYFILE_DIAG("cannot set attr \"%s\": %s", copyfile_diag::Printable(name).c_str(), strerror(err));
    errno = err;
    return SetOutcome::kFailed;
}

int ApplyAttributes(int fd, const UnpackPlan& plan, bool& refused) {
    for (const appledouble::Attribute& attr : plan.image.attributes) {
        // Quarantine data and the ACL text name are never applied. `refused` builds up across the
        // steps, while any other failure stops at once.
        if (attr.name == kQuarantineName) continue;
        if (attr.name == kAclTextName) {
            COPYFILE_DIAG("skipping access control list: no local counterpart");
            continue;
        }
        // Slicing `head` stays in range because Parse checked each offset plus length against the
        // size of the head.
        SetOutcome outcome = SetOne(fd, attr.name, plan.head.substr(attr.offset, attr.length));
        if (outcome == SetOutcome::kFailed) return -1;
        if (outcome == SetOutcome::kRefused) refused = true;
    }
    return 0;
}

int ApplyFinderInfo(int fd, const UnpackPlan& plan, bool& refused) {
    const std::string& info = plan.image.finder_info;
    // All-zero Finder information is what the Writer packs when the source had none, so nothing is
    // set for it.
    if (std::all_of(info.begin(), info.end(), [](char c) { return c == 0; })) return 0;
    SetOutcome outcome = SetOne(fd, kFinderInfoName, info);
    if (outcome == SetOutcome::kFailed) return -1;
    if (outcome == SetOutcome::kRefused) refused = true;
    return 0;
}

// Writing the fork must not look like a change of the file's content.
void RestoreTimes(int fd, const struct stat& before) {
    // Puts back the access and modification times read before the fork was set; a failure here is
    // only logged.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (futimens(fd, times) != 0) COPYFILE_DIAG("cannot restore file times: %s", strerror(errno));
}

int ApplyResourceFork(int fd, const UnpackPlan& plan, bool& refused) {
    // A fork of length zero sets nothing.
    if (plan.image.resource_fork_length == 0) return 0;
    if (plan.fork_too_large) {
        COPYFILE_DIAG("resource fork (%llu bytes) refused: larger than the local file system stores",
                      static_cast<unsigned long long>(plan.image.resource_fork_length));
        refused = true;
        return 0;
    }
    struct stat before;
    // This stat gives both the times to restore and whether the target is a directory; if it
    // fails, neither is used.
    bool have_times = fstat(fd, &before) == 0;
    if (localxattr::Set(fd, kResourceForkName, plan.resource_fork) != 0) {
        int err = errno;
        // The fork is compared with the empty one only after a failed set. Otherwise a refusal
        // marks the unpack as refused, and any other error fails it.
        if (have_times && S_ISDIR(before.st_mode) && plan.resource_fork == EmptyResourceFork()) {
            COPYFILE_DIAG("not setting empty resource fork on directory");
            return 0;
        }
        if (localxattr::IsRefusal(err)) {
            COPYFILE_DIAG("resource fork (%zu bytes) refused by the local file system: %s", plan.resource_fork.size(),
                          strerror(err));
            refused = true;
            return 0;
        }
        COPYFILE_DIAG("cannot set resource fork: %s", strerror(err));
        errno = err;
        return -1;
    }
    // Times are restored only after a successful set.
    if (have_times) RestoreTimes(fd, before);
    return 0;
}

}  // namespace

// The received file is read and checked through LoadAttributeFile first; on the local file,
// filtered-in attributes are removed before the received ones, then the Finder information and the
// fork, are set. Returns -1 on a hard failure, COPYFILE_ATTR_REFUSED when anything was refused,
// and 0 otherwise.
int Unpack(const char* src, const char* dst, const Filter& filter) {
    UnpackPlan plan;
    if (LoadAttributeFile(src, plan) != 0) return -1;
    UniqueFd fd = localxattr::OpenForAttributes(dst);
    if (!fd.valid()) {
        COPYFILE_DIAG("cannot open %s: %s", dst, strerror(errno));
        return -1;
    }
    if (RemoveUnfiltered(fd.get(), filter) != 0) return -1;
    bool refused = false;
    if (ApplyAttributes(fd.get(), plan, refused) != 0) return -1;
    if (ApplyFinderInfo(fd.get(), plan, refused) != 0) return -1;
    if (ApplyResourceFork(fd.get(), plan, refused) != 0) return -1;
    return refused ? COPYFILE_ATTR_REFUSED : 0;
}

}  // namespace copyfile_ops
