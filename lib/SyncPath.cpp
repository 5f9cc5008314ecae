/*
 * Checks paths from the peer by walking them slash by slash from the byte after the leading one,
 * refusing the whole path at the first bad component; the safe check is that same walk with the
 * components dropped, and the printable form escapes bytes for logs.
 */
#include "SyncPath.h"

#include <cstdio>

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

bool IsControl(unsigned char c) { return c < kFirstPrintable || c == kDelete; }

bool IsSafeName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kSyncNameMax) return false;
    for (unsigned char c : name) {
        if (IsControl(c)) return false;
    }
    return true;
}

}  // namespace

bool SplitSyncPath(const std::string& path, std::vector<std::string>& components) {
    // Under two bytes rejects both "" and the root "/".
    if (path.size() < 2 || path.size() > kSyncPathMax || path[0] != '/') return false;
    std::vector<std::string> parts;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        // An empty component fails, so "/a//b" and "/a/" are both refused.
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!IsSafeName(name)) return false;
        parts.push_back(name);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Handed over only once every component has passed.
    components = std::move(parts);
    return true;
}

bool IsSafeSyncPath(const std::string& path) {
    std::vector<std::string> ignored;
    return SplitSyncPath(path, ignored);
}

std::string PrintableSyncPath(const std::string& path) {
    std::string shown;
    const size_t length = path.size() < kSyncPathMax ? path.size() : kSyncPathMax;
    for (size_t index = 0; index < length; ++index) {
        const unsigned char c = static_cast<unsigned char>(path[index]);
        // Backslashes are escaped too, so a literal "\x0a" in a name cannot pass for an escaped
        // line feed.
        if (IsControl(c) || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (length < path.size()) shown += "...";
    return shown;
}
