#include "SyncPath.h"

namespace {

bool IsSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= kSyncNameMax;
}

}  // namespace

bool SplitSyncPath(const std::string& path, std::vector<std::string>& components) {
    if (path.size() < 2 || path.size() > kSyncPathMax || path[0] != '/') return false;
    std::vector<std::string> parts;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Texts read from the wire never hold a zero byte; a caller's may.
        if (!IsSafeName(name) || name.find('\0') != std::string::npos) return false;
        parts.push_back(name);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    components = std::move(parts);
    return true;
}

bool IsSafeSyncPath(const std::string& path) {
    std::vector<std::string> ignored;
    return SplitSyncPath(path, ignored);
}
