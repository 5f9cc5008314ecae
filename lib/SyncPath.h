// Paths that name entries of the synced share on the wire, in the daemon's
// form: a leading "/" and components separated by single slashes, none of
// them empty, "." or "..", and no control byte anywhere (a name with a line
// feed would forge log lines and confuse every line-based tool). Whatever
// comes from the peer is checked against this before it reaches a file
// operation, so that it cannot step outside the share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Longest path and component the checks accept (the usual Linux limits).
constexpr size_t kSyncPathMax = 4096;
constexpr size_t kSyncNameMax = 255;

// True for a path of at least one component that follows the form above.
// The share's root ("/") is not an entry and fails.
bool IsSafeSyncPath(const std::string& path);
// Splits a safe path into its components; false (and |components| left
// alone) for a path that is not safe.
bool SplitSyncPath(const std::string& path, std::vector<std::string>& components);
// A path from the peer as a log line may show it: control bytes and
// backslashes written as \xNN, the rest unchanged, cut after kSyncPathMax
// bytes.
std::string PrintableSyncPath(const std::string& path);
