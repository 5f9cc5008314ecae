// One change to one path: the unit of synchronisation work. Shared by the
// wire protocol (pulled server events), the task manager and the UI
// reports; copied by value everywhere.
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

enum EventFlag : uint32_t {
    EV_FLAG_DIR = 0x1,
    EV_FLAG_SERVER = 0x2,
    EV_FLAG_EXPAND = 0x4,
    EV_FLAG_RESCAN = 0x8,
    EV_FLAG_PREFER_DOWNLOAD = 0x10,
    EV_FLAG_EXCEPTION = 0x20,
};

// The sync id of a download the daemon asks for without a server change
// behind it: the start-up rescan fetching back what is recorded but gone
// on disk. Greater than any real one, so it is taken whatever the record.
constexpr uint64_t kFetchBackSyncId = UINT64_MAX;

struct Event {
    // Asks the expander to walk the directory at `path` and everything
    // below it again, against what is recorded: for when events under it
    // were lost or its server state is in doubt.
    static Event RescanRequest(const std::string& path);

    int32_t type = EV_EMPTY;
    uint32_t flags = 0;
    uint64_t sync_id = 0;
    uint64_t size = 0;
    uint32_t mtime = 0;
    std::string hash;
    // Relative to the watch folder, beginning with "/".
    std::string path;
    // The destination of an EV_RENAME.
    std::string new_path;

    bool IsEmpty() const { return type == EV_EMPTY; }
    bool IsDir() const { return (flags & EV_FLAG_DIR) != 0; }
    bool IsServer() const { return (flags & EV_FLAG_SERVER) != 0; }
    bool IsExpand() const { return (flags & EV_FLAG_EXPAND) != 0; }
    // Came back from the exception list; as a server event it waits
    // behind local work.
    bool IsException() const { return (flags & EV_FLAG_EXCEPTION) != 0; }
    // A removal a rescan inferred from a missing entry, not one seen as it
    // happened (nor one set aside, which the user made or confirmed).
    bool IsInferredRemoval() const {
        return type == EV_REMOVE && (flags & EV_FLAG_RESCAN) != 0 && !IsExpand() && !IsException();
    }
    // Back to a default-constructed event.
    void Clear() { *this = Event(); }
    // The form every log line shows of an event.
    std::string toString() const;
};

const char* EventTypeName(int32_t type);
