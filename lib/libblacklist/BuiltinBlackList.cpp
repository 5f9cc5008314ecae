/*
 * Decides whether a local path stays out of sync: it splits the absolute path into directories,
 * name and extension, then tests the entry on disk, the name's extension, exact name, prefix and
 * characters, and finally each directory. The first test that hits prints its reason on stdout and
 * makes the result 1; a path passing all of them gives 0.
 */
#include "BuiltinBlackList.h"

#include "StringUtil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Strictly larger is refused; a file of exactly 1 GiB passes.
constexpr uint64_t kMaxFileSize = 1073741824;  // 1 GiB
constexpr char kSeparator = '/';

// All lists compare ASCII-case-insensitively.
const char* const kBlackExtensions[] = {".tmp", ".temp", ".swp", ".lnk"};
const char* const kBlackNames[] = {"desktop.ini", ".ds_store", "@attrDir", "Icon\r"};
const char* const kBlackPrefixes[] = {"._", "~"};
const char* const kBlackDirectories[] = {"@attrDir"};
// '/' is absent since it separates components.
constexpr std::string_view kBlackChars = ":*?\"<>|\\";

struct SplitPath {
    std::vector<std::string_view> directories;
    std::string_view name;
    std::string_view extension;  // from the last "." on, dot included
};

template <size_t N>
bool InList(const char* const (&list)[N], std::string_view text) {
    for (const char* entry : list)
        if (EqualsIgnoreCase(text, entry)) return true;
    return false;
}

template <size_t N>
bool HasPrefixInList(const char* const (&list)[N], std::string_view text) {
    for (const char* entry : list) {
        std::string_view prefix(entry);
        if (StartsWithIgnoreCase(text, prefix)) return true;
    }
    return false;
}

bool HasBlackChar(std::string_view text) { return text.find_first_of(kBlackChars) != std::string_view::npos; }

// Runs of "/" count as one separator and a trailing one is ignored.
SplitPath Split(std::string_view path) {
    std::vector<std::string_view> components;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find(kSeparator, pos);
        if (end == std::string_view::npos) end = path.size();
        // Empty components are skipped: "/a//b/" gives directories {"a"} and name "b".
        if (end > pos) components.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    SplitPath split;
    if (components.empty()) return split;
    split.name = components.back();
    components.pop_back();
    split.directories = std::move(components);
    // The last dot counts: "x.tar.TMP" gives ".TMP", which matches ".tmp"; a name without a dot
    // has an empty extension, which matches no entry.
    size_t dot = split.name.rfind('.');
    if (dot != std::string_view::npos) split.extension = split.name.substr(dot);
    return split;
}

// An entry that cannot be queried is judged by its name alone.
bool HasBadAttribute(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link, like a socket, FIFO or device, is neither
    // regular nor a directory and is refused below.
    if (lstat(path.c_str(), &st) != 0) {
        fprintf(stderr, "Can not obtain file info for '%s'. %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return true;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int Reject(const char* why) {
    printf("%s\n", why);
    return 1;
}

}  // namespace

int InBlackList(const std::string& path) {
    if (path.empty() || path[0] != kSeparator) return Reject("bad parameter");
    SplitPath split = Split(path);
    // The disk check runs before the name checks, so a refused name on a too-large file reports
    // "bad attribute".
    if (HasBadAttribute(path)) return Reject("bad attribute");
    if (InList(kBlackExtensions, split.extension)) return Reject("bad ext");
    if (InList(kBlackNames, split.name)) return Reject("bad name");
    if (HasPrefixInList(kBlackPrefixes, split.name)) return Reject("bad prefix");
    if (HasBlackChar(split.name)) return Reject("bad char");
    for (std::string_view directory : split.directories) {
        if (InList(kBlackDirectories, directory)) return Reject("bad dir");
        if (HasBlackChar(directory)) return Reject("bad char");
    }
    return 0;
}
