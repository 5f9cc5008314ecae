/*
 * Gives each event type a printable name and renders an Event as one log line. Renames show old
 * and new paths; other types show sync id, path, server or local origin, directory or file and the
 * expand mark. Non-directories also show size and hash.
 */
#include "Event.h"

const char* EventTypeName(int32_t type) {
    switch (type) {
    case EV_EMPTY: return "EV_EMPTY";
    case EV_ADD: return "EV_ADD";
    case EV_REMOVE: return "EV_REMOVE";
    case EV_MODIFY: return "EV_MODIFY";
    case EV_RENAME: return "EV_RENAME";
    }
    return "EV_UNKNOWN";
}

std::string Event::toString() const {
    std::string text = "Event<";
    text += EventTypeName(type);
    if (type == EV_RENAME) {
        text += ">: from '" + path + "', to '" + newPath + "'";
    } else {
        text += ">: [" + std::to_string(syncId) + "] " + path;
        text += IsServer() ? " (server" : " (local";
        text += IsDirectory() ? ",dir" : ",file";
        if (IsExpand()) text += ",expand";
        text += ")";
    }
    if (!IsDirectory()) text += " size = " + std::to_string(size) + ", hash = " + hash;
    return text;
}
