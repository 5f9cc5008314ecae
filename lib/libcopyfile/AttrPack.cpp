// Pack: a local file's attributes into a new attribute file.
#include "AppleDouble.h"
#include "CopyfileDiag.h"
#include "CopyfileOps.h"
#include "DiskFaults.h"
#include "FdIo.h"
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

constexpr mode_t kAttributeFileMode = 0644;

// Finder information and the resource fork go into the header's own entries, not into the
// attribute list.
bool TravelsAsEntry(const std::string& name) { return name == kFinderInfoName || name == kResourceForkName; }

// Names for the attribute list, in byte order. An ACL in text form is not
// something a Linux file has; a local attribute under that name must not
// become an access control list on a peer.
std::vector<std::string> SelectNames(std::vector<std::string> names, const Filter& filter) {
    std::sort(names.begin(), names.end());
    std::vector<std::string> selected;
    for (const std::string& name : names) {
        if (TravelsAsEntry(name) || name == kAclTextName) continue;
        if (filter_test_ea(filter, name) != FILTER_PASS) continue;
        // Skipping long names here matters because AddEntries stops at the first name the Writer
        // refuses, so one long name would otherwise drop every name after it.
        if (name.size() > appledouble::kAttrNameMax) {
            COPYFILE_DIAG("skipping attr \"%s\" (name longer than %zu bytes)",
                          copyfile_diag::Printable(name).c_str(), appledouble::kAttrNameMax);
            continue;
        }
        selected.push_back(name);
    }
    return selected;
}

// Runs before any value is stored, as the Writer requires. Since SelectNames already dropped long
// names, a refusal here means the area is full, and because the names are sorted, the names kept
// form a prefix in byte order.
void AddEntries(appledouble::Writer& writer, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!writer.AddAttribute(name)) {
            COPYFILE_DIAG("attribute list full; skipping \"%s\" and later names",
                          copyfile_diag::Printable(name).c_str());
            return;
        }
    }
}

// An unreadable or oversized value is packed empty instead of failing the pack.
int StoreValues(int fd, appledouble::Writer& writer) {
    int result = 0;
    // Every added entry stays in the file, and one whose value is skipped keeps offset and length
    // 0. A value over kAttrValueMax comes back from localxattr::Get as E2BIG.
    for (size_t i = 0; i < writer.AttributeCount(); ++i) {
        const std::string& name = writer.AttributeName(i);
        std::string value;
        if (localxattr::Get(fd, name, value, appledouble::kAttrValueMax) != 0) {
            COPYFILE_DIAG("skipping attr \"%s\"%s: %s", copyfile_diag::Printable(name).c_str(),
                          errno == E2BIG ? " (too big)" : "", strerror(errno));
            continue;
        }
        // The loop goes on after a refusal, since a smaller later value may still fit. Only this
        // case changes the result; read failures do not.
        if (!writer.StoreValue(i, value)) {
            COPYFILE_DIAG("skipping attr \"%s\" (%zu bytes): no room left in the attribute area",
                          copyfile_diag::Printable(name).c_str(), value.size());
            result = COPYFILE_PACK_AREA_FULL;
        }
    }
    return result;
}

// A missing entry (ENODATA) is skipped without a message. Anything other than exactly
// kFinderInfoSize bytes leaves the Writer's all-zero Finder information in place.
void ReadFinderInfo(int fd, appledouble::Writer& writer) {
    std::string info;
    if (localxattr::Get(fd, kFinderInfoName, info, localxattr::kValueMax) != 0) {
        if (errno != ENODATA) COPYFILE_DIAG("skipping Finder information: %s", strerror(errno));
        return;
    }
    if (info.size() != appledouble::kFinderInfoSize) {
        COPYFILE_DIAG("skipping Finder information of %zu bytes", info.size());
        return;
    }
    writer.SetFinderInfo(info);
}

// Clears `fork` on failure because Get may have sized it before failing; an empty fork is written
// with length 0.
void ReadResourceFork(int fd, std::string& fork) {
    if (localxattr::Get(fd, kResourceForkName, fork, localxattr::kValueMax) == 0) return;
    if (errno != ENODATA) COPYFILE_DIAG("skipping resource fork: %s", strerror(errno));
    fork.clear();
}

// A file that could not be written whole is removed.
int WriteAttributeFile(const char* path, const std::string& head, const std::string& fork) {
    // O_NOFOLLOW refuses a symlink at `path`, and O_TRUNC replaces any earlier content.
    UniqueFd out(DiskOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kAttributeFileMode));
    if (!out.valid()) {
        COPYFILE_DIAG("cannot create %s: %s", path, strerror(errno));
        return -1;
    }
    // Only a regular file of ours may be removed when writing fails.
    struct stat st;
    if (fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        COPYFILE_DIAG("not a regular file: %s", path);
        errno = EINVAL;
        return -1;
    }
    // The result of close is checked too. errno is kept across the diagnostic and the unlink so
    // that the caller sees the write error.
    if (!WriteAll(out.get(), head) || !WriteAll(out.get(), fork) || out.close() != 0) {
        int err = errno;
        COPYFILE_DIAG("cannot write %s: %s", path, strerror(err));
        unlink(path);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

// Names are added before values are stored, as the Writer requires. The fork is written right
// after the serialized head, whose length equals ResourceForkOffset. Returns -1 when the source
// cannot be opened or listed or the file cannot be written; otherwise returns the result of
// StoreValues, 0 or COPYFILE_PACK_AREA_FULL.
int Pack(const char* src, const char* dst, const Filter& filter) {
    UniqueFd in = localxattr::OpenForAttributes(src);
    if (!in.valid()) {
        COPYFILE_DIAG("cannot open %s: %s", src, strerror(errno));
        return -1;
    }
    std::vector<std::string> names;
    if (localxattr::ListNames(in.get(), names) != 0) {
        COPYFILE_DIAG("cannot list attributes of %s: %s", src, strerror(errno));
        return -1;
    }
    appledouble::Writer writer;
    AddEntries(writer, SelectNames(std::move(names), filter));
    int result = StoreValues(in.get(), writer);
    ReadFinderInfo(in.get(), writer);
    std::string fork;
    ReadResourceFork(in.get(), fork);
    writer.SetResourceForkLength(static_cast<uint32_t>(fork.size()));
    if (WriteAttributeFile(dst, writer.Serialize(), fork) != 0) return -1;
    return result;
}

}  // namespace copyfile_ops
