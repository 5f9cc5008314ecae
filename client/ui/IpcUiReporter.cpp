/*
 * Forwards each UiReporter message to IPC_Channel's static writers. Problems, set-aside files and
 * conflict copies all go out as file events: a marker type from UiChannel sits in the type field,
 * and the path field carries the file name, plus the copy's name for a conflict.
 */
#include "IpcUiReporter.h"

#include "Event.h"
#include "IPC_Channel.h"
#include "UiChannelFormat.h"

int IpcUiReporter::WriteEvent(int status) { return IPC_Channel::WriteEvent(status); }

int IpcUiReporter::WriteFileEvent(const Event& event) { return IPC_Channel::WriteFileEvent(event); }

int IpcUiReporter::WriteFileProblem(const std::string& path, int code) {
    // A file event of no type: a UI that knows only synced files shows
    // nothing wrong for it.
    Event event;
    event.type = EV_EMPTY;
    event.path = path;
    return IPC_Channel::WriteFileEvent(event, code);
}

int IpcUiReporter::WriteConflictCopy(const std::string& original, const std::string& copy) {
    Event event;
    event.type = static_cast<EventType>(UiChannel::kConflictCopyType);
    // Both names travel in the one path field, joined by the channel's separator: original, then
    // separator, then copy.
    event.path = original + UiChannel::kConflictCopySeparator + copy;
    return IPC_Channel::WriteFileEvent(event);
}

int IpcUiReporter::WriteFileSetAside(const std::string& path, int code) {
    Event event;
    event.type = static_cast<EventType>(UiChannel::kSetAsideType);
    event.path = path;
    return IPC_Channel::WriteFileEvent(event, code);
}
