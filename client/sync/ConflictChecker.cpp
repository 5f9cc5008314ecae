#include "ConflictChecker.h"

#include "FileEventDB.h"
#include "Logger.h"
#include "WatchFolder.h"

#define LOG_COMPONENT "conflict_checker_debug"
#define LOG_UNIT "conflict-checker"

namespace {

constexpr const char* kStampFormat = "%b-%d-%H%M-%Y";

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most |bytes| bytes of |text|, never ending inside a character.
std::string CutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && IsUtf8Continuation(text[end])) --end;
    return text.substr(0, end);
}

std::string SanitisedClient(const std::string& client) {
    std::string clean = client;
    for (char& c : clean) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    return clean;
}

}  // namespace

int ConflictChecker::checkConflict(Event& e1, Event& e2) {
    if (e1.IsServer() == e2.IsServer()) {
        LOG_WARNING("c: e1: %s e2: %s\n", e1.toString().c_str(), e2.toString().c_str());
        e1 = e2;
        return CONFLICT_NONE;
    }
    int type;
    Event local;
    if (e1.IsServer()) {
        type = checkEventConflict(e1, e2);
        LOG_WARNING("a: e1: %s e2: %s  conflictType:%d\n", e1.toString().c_str(), e2.toString().c_str(), type);
        local = e2;
    } else {
        type = checkEventConflict(e2, e1);
        LOG_WARNING("b: e1: %s e2: %s  conflictType:%d\n\n\n\n\n\n", e1.toString().c_str(), e2.toString().c_str(),
                    type);
        local = e1;
        e1 = e2;
    }
    if (type == CONFLICT_LOCAL_WINS) e1 = local;
    return type;
}

int ConflictChecker::checkEventConflict(const Event& server, const Event& local) {
    if (server.path != local.path) {
        LOG_ERROR("Events are from two different path. svr-path:[%s] client-path:[%s]\n", server.path.c_str(),
                  local.path.c_str());
        return CONFLICT_DIFFERENT_PATHS;
    }
    // A fetch-back is no change on the server: a removal the user made (one
    // set aside before this start, or one seen since) is newer news. Should
    // the server's copy have changed after all, it refuses the removal. A
    // rescan that finds the entry missing only sees what the fetch-back is
    // about to repair: the fetch-back goes on.
    if (server.sync_id == kFetchBackSyncId && local.type == EV_REMOVE) {
        return local.IsInferredRemoval() ? CONFLICT_SERVER_WINS : CONFLICT_LOCAL_WINS;
    }
    // A removal made here after an upload of ours put the entry back on the
    // server carries that upload's sync id: a server removal listed before
    // it does not remove what the upload made, so the removal goes on.
    if (local.type == EV_REMOVE && local.sync_id > server.sync_id) return CONFLICT_LOCAL_WINS;
    ClientFileEventInfo record;
    bool known = FileEventDB::getEventInfo(server.path, record) == 0;
    // A folder the server made for the upload of an entry inside it is
    // not newer than what was uploaded there.
    if (!known && server.IsDir() && server.type != EV_REMOVE)
        known = FileEventDB::getSyncIdBelow(server.path, record.syncID) == 0;
    const bool newer = !known || server.sync_id > record.syncID;
    if (!newer) return CONFLICT_LOCAL_WINS;
    if (local.type == EV_REMOVE) {
        return server.type == EV_REMOVE ? CONFLICT_SERVER_WINS_BOTH : CONFLICT_SERVER_WINS;
    }
    if (server.type != EV_REMOVE) {
        return server.IsDir() && local.IsDir() ? CONFLICT_SERVER_WINS_BOTH : CONFLICT_SERVER_WINS;
    }
    // The server removed what changed here: the record goes now, and the
    // local change is uploaded as a new entry.
    if (FileEventDB::rmEventInfoV3(server.path) != 0) LOG_ERROR("Failed to apply server event\n");
    return CONFLICT_LOCAL_WINS;
}

std::string ConflictChecker::TimeStamp(time_t now) {
    struct tm local;
    char text[kMaxStampBytes + 1] = {0};
    if (!localtime_r(&now, &local) || strftime(text, sizeof(text), kStampFormat, &local) == 0) return "";
    return text;
}

std::string ConflictChecker::ConflictName(const std::string& path, const std::string& client,
                                          const std::string& stamp, int k) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // An extension starts at the name's last "." (a dot in a directory's
    // name is not one).
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find('\\', dot) != std::string::npos) dot = std::string::npos;
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string suffix = CutUtf8("_" + SanitisedClient(client) + "_" + stamp, kMaxSuffixBytes);
    const std::string number = k > 0 ? "_" + std::to_string(k) : std::string();

    // The stem gives way first, then the extension, then the suffix.
    size_t tail = suffix.size() + number.size() + extension.size();
    if (tail > kMaxNameBytes) {
        const size_t room = suffix.size() + number.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() - number.size()
                                                                           : 0;
        extension = CutUtf8(extension, room);
        suffix = CutUtf8(suffix, kMaxNameBytes - number.size() - extension.size());
        tail = suffix.size() + number.size() + extension.size();
    }
    stem = CutUtf8(stem, kMaxNameBytes - tail);
    return directory + stem + suffix + number + extension;
}

template <typename Move>
int ConflictChecker::MoveToFreeCandidate(const WatchFolder& folder, const std::string& path, const std::string& client,
                                         time_t now, const Move& move, std::string& copy_path) {
    const std::string stamp = TimeStamp(now);
    for (int k = 0; k < kCandidates; ++k) {
        const std::string candidate = ConflictName(path, client, stamp, k);
        const LocalResult result = move(candidate);
        if (result == LocalResult::kOk) {
            copy_path = candidate;
            LOG_INFO("kept '%s' as the conflict copy '%s'\n", path.c_str(), candidate.c_str());
            return 0;
        }
        if (result != LocalResult::kExists) {
            LOG_ERROR("rename failed. From:[%s] To:[%s] error:[%s]\n", folder.FullPath(path).c_str(),
                      folder.FullPath(candidate).c_str(), LocalResultText(result));
            return -1;
        }
    }
    LOG_ERROR("rename failed. From:[%s] To:[%s] error:[%s]\n", folder.FullPath(path).c_str(),
              folder.FullPath(ConflictName(path, client, stamp, kCandidates - 1)).c_str(),
              "every conflict copy name is taken");
    return -1;
}

int ConflictChecker::renameConflictFile(const WatchFolder& folder, const std::string& path, const std::string& client,
                                        std::string& copy_path, time_t now) {
    return MoveToFreeCandidate(
        folder, path, client, now,
        [this, &folder, &path](const std::string& candidate) {
            if (announce_rename_) announce_rename_(path, candidate);
            return folder.RenameNoReplace(path, candidate.substr(candidate.rfind('/') + 1));
        },
        copy_path);
}

int ConflictChecker::restoreConflictCopy(const WatchFolder& folder, const std::string& moved, const std::string& path,
                                         const std::string& client, std::string& copy_path, time_t now) {
    return MoveToFreeCandidate(
        folder, path, client, now,
        [&folder, &moved](const std::string& candidate) { return folder.MoveBack(moved, candidate); }, copy_path);
}
