// One change to one path: the unit of synchronisation work. Copied by value
// everywhere; its text form is what every log line shows of it.
#pragma once

#include <cstdint>
#include <string>

enum EventType : int32_t {
    EV_EMPTY = 0,
    EV_ADD = 1,
    EV_REMOVE = 2,
    EV_MODIFY = 3,
    EV_RENAME = 4,
};

// Flag bits of Event::flags.
constexpr uint32_t EVENT_FLAG_DIRECTORY = 0x1;
constexpr uint32_t EVENT_FLAG_SERVER = 0x2;
// A directory the expander enumerates or compares, not work for a worker.
constexpr uint32_t EVENT_FLAG_EXPAND = 0x4;
// With expand: compare the disk with the event database.
constexpr uint32_t EVENT_FLAG_RESCAN = 0x8;
// With rescan: entries only the database knows are fetched back.
constexpr uint32_t EVENT_FLAG_PREFER_DOWNLOAD = 0x10;
// The event came back from the exception list; as a server event it waits
// behind local work.
constexpr uint32_t EVENT_FLAG_EXCEPTION = 0x20;

// Sync id of a download the expander asks for without a server change.
constexpr uint64_t EVENT_SYNC_ID_ANY = UINT64_MAX;

struct Event {
    int32_t type = EV_EMPTY;
    uint32_t flags = 0;
    uint64_t syncId = 0;
    uint64_t size = 0;
    uint32_t mtime = 0;
    std::string hash;
    std::string path;
    std::string newPath;

    bool IsEmpty() const { return type == EV_EMPTY; }
    bool IsDirectory() const { return (flags & EVENT_FLAG_DIRECTORY) != 0; }
    bool IsServer() const { return (flags & EVENT_FLAG_SERVER) != 0; }
    bool IsExpand() const { return (flags & EVENT_FLAG_EXPAND) != 0; }
    bool IsException() const { return (flags & EVENT_FLAG_EXCEPTION) != 0; }

    // Back to a default-constructed event.
    void Clear() { *this = Event(); }

    // "Event<EV_ADD>: [77] /a/b.txt (server,file) size = 12, hash = h"
    std::string toString() const;
};

// "EV_ADD" and so on; "EV_UNKNOWN" for a value outside the enumeration.
const char* EventTypeName(int32_t type);
