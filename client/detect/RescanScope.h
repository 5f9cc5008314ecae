// What a rescan comparison may act on. A rescan must never turn an incomplete
// listing into removals, so the parts of the tree whose disk side is not
// known take no part: the contents of a directory that could not be read
// completely, and an entry whose name is not supported (together with the
// composed twin of that name, which the event database may hold). For a
// rescan of a subtree, the subtree's own directory and its ancestors take no
// part either: both lists hold them only to place the subtree's paths.
//
// Paths are relative to the watch folder and begin with "/".
#pragma once

#include <set>
#include <string>

class RescanScope {
public:
    // `root` is the rescanned directory; "/" (or empty) for the whole folder.
    explicit RescanScope(const std::string& root = "/");

    // The entries below `dir` are not known; `dir` itself is.
    void ExcludeBelow(const std::string& dir);
    // Neither `path` nor anything below it is compared.
    void ExcludeEntry(const std::string& path);

    // Whether the comparison acts on `path`.
    bool Takes(const std::string& path) const;
    // Whether the whole subtree is out of the comparison.
    bool TakesNothing() const { return nothing_; }
    const std::string& Root() const { return root_; }

private:
    bool IsRootOrAncestor(const std::string& path) const;
    bool IsExcluded(const std::string& path) const;

    std::string root_;  // empty for the whole folder
    std::set<std::string> below_;
    std::set<std::string> entries_;
    bool nothing_ = false;
};
