/*
 * Pure string tests on absolute paths: whether one lies inside a folder, how it reads once its
 * folder prefix is swapped for another spelling, and which directory holds it; nothing here
 * touches the file system.
 */
#include "TreePath.h"

namespace {

bool IsFileSystemRoot(const std::string& root) { return root == "/"; }

}  // namespace

bool IsUnder(const std::string& path, const std::string& root) {
    if (root.empty() || path.size() < root.size()) return false;
    if (path.compare(0, root.size(), root) != 0) return false;
    // A matching prefix is not enough: the next byte must be '/', so "/ab" is not under "/a". A
    // root of "/" already ends in a slash, so every absolute path is under it.
    return path.size() == root.size() || IsFileSystemRoot(root) || path[root.size()] == '/';
}

std::string Rebase(const std::string& path, const std::string& root, const std::string& folder) {
    const std::string rest = IsFileSystemRoot(root) ? path : path.substr(root.size());
    // A rest of "" means `path` is the root itself, so it reads as the folder; otherwise "/data/x"
    // under root "/data" with folder "/" reads "/x".
    if (IsFileSystemRoot(folder)) return rest.empty() ? folder : rest;
    return folder + rest;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}
