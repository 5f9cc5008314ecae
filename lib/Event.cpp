/*
 * Builds the rescan request event and renders events in the text the logs show, with EventTypeName
 * supplying the type's name.
 */
#include "Event.h"

namespace {

constexpr uint32_t kRescanRequestFlags = EV_FLAG_DIR | EV_FLAG_EXPAND | EV_FLAG_RESCAN;

}  // namespace

// The type is EV_ADD, not EV_REMOVE, so IsInferredRemoval never holds for a rescan request despite
// its rescan flag.
Event Event::RescanRequest(const std::string& path) {
    Event rescan;
    rescan.type = EV_ADD;
    rescan.flags = kRescanRequestFlags;
    rescan.path = path;
    return rescan;
}

std::string Event::toString() const {
    std::string text = "Event<";
    text += EventTypeName(type);
    // A rename shows its source and destination but neither the sync id nor the flags; the size
    // and hash below are still appended when it is not a directory.
    if (type == EV_RENAME) {
        text += ">: from '" + path + "', to '" + new_path + "'";
    } else {
        text += ">: [" + std::to_string(sync_id) + "] " + path + " (";
        text += IsServer() ? "server" : "local";
        text += IsDir() ? ",dir" : ",file";
        if (flags & EV_FLAG_EXPAND) text += ",expand";
        text += ")";
    }
    if (!IsDir()) text += " size = " + std::to_string(size) + ", hash = " + hash;
    return text;
}

const char* EventTypeName(int32_t type) {
    switch (type) {
        case EV_EMPTY: return "EV_EMPTY";
        case EV_ADD: return "EV_ADD";
        case EV_REMOVE: return "EV_REMOVE";
        case EV_MODIFY: return "EV_MODIFY";
        case EV_RENAME: return "EV_RENAME";
        default: return "EV_UNKNOWN";
    }
}
