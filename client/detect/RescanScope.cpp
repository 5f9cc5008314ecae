/*
 * Decides which paths a rescan comparison may act on, from the rescanned root and the sets of
 * excluded directories and entries. The root and excluded paths lose their trailing separators,
 * and Takes combines the root and ancestor check with the exclusion sets.
 */
#include "RescanScope.h"

namespace {

constexpr char kSeparator = '/';

// "/a/b" for "/a/b/" and "" for "/": the form the lists' walks give.
std::string Normalised(const std::string& path) {
    std::string out = path;
    while (!out.empty() && out.back() == kSeparator) out.pop_back();
    return out;
}

}  // namespace

RescanScope::RescanScope(const std::string& root) : root_(Normalised(root)) {}

void RescanScope::ExcludeBelow(const std::string& dir) {
    const std::string normalised = Normalised(dir);
    // Excluding the contents of the root itself or of one of its ancestors leaves nothing to
    // compare, e.g. root /a/b with dir /a.
    if (normalised == root_ || IsRootOrAncestor(normalised)) nothing_ = true;
    below_.insert(normalised);
}

void RescanScope::ExcludeEntry(const std::string& path) { entries_.insert(Normalised(path)); }

bool RescanScope::IsRootOrAncestor(const std::string& path) const {
    if (root_.empty()) return false;
    if (path.size() > root_.size()) return false;
    if (root_.compare(0, path.size(), path) != 0) return false;
    // A prefix counts only at a component boundary: /a is an ancestor of /a/b, but /a/bc is not.
    return path.size() == root_.size() || root_[path.size()] == kSeparator;
}

// Every leading part of `path` that ends before a separator, then the path.
bool RescanScope::IsExcluded(const std::string& path) const {
    for (size_t slash = path.find(kSeparator, 1); slash != std::string::npos;
         slash = path.find(kSeparator, slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (below_.count(parent) != 0 || entries_.count(parent) != 0) return true;
    }
    return entries_.count(path) != 0;
}

bool RescanScope::Takes(const std::string& path) const {
    if (nothing_) return false;
    if (IsRootOrAncestor(path)) return false;
    if (below_.empty() && entries_.empty()) return true;
    return !IsExcluded(path);
}
