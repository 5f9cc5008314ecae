// Absolute paths as trees: which path lies in which folder, and how a path
// reads from a client's own spelling of its folder.
#pragma once

#include <string>

// `path` is `root` itself or lies below it.
bool IsUnder(const std::string& path, const std::string& root);
// `path` (under `root`) with `root` replaced by `folder`.
std::string Rebase(const std::string& path, const std::string& root, const std::string& folder);
// The directory holding `path`; "/" for a top-level entry.
std::string ParentOf(const std::string& path);
