/*
 * Builds server events and writes the answers to sync exchanges with the project's protocol
 * writers, so seeds stay in step with the format.
 */
#include "WireSeeds.h"

#include "ProtoCommon.h"
#include "ProtoServer.h"

namespace {

constexpr uint32_t kSeedKeepAlive = 60;

}  // namespace

Event FuzzServerEvent(int32_t type, bool directory, uint64_t sync_id, const std::string& path) {
    Event event;
    event.type = type;
    event.flags = EV_FLAG_SERVER | (directory ? static_cast<uint32_t>(EV_FLAG_DIR) : 0u);
    event.sync_id = sync_id;
    event.path = path;
    // Removals and directories carry no size or hash; every other event gets the same fixed size
    // and hash.
    if (type != EV_REMOVE && !directory) {
        event.size = 1234;
        event.hash = "0123456789abcdef0123456789abcdef";
    }
    return event;
}

int WriteSyncAnswer(Channel& channel, uint8_t command, uint8_t code, int (*body)(Channel&)) {
    int result = ProtoWriteResponse(channel, command, code);
    if (result == 0 && body) result = body(channel);
    if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_ALIVE, kSeedKeepAlive);
    return result;
}

int WriteEventList(Channel& channel, uint64_t sync_id, uint64_t count, const std::vector<Event>& events,
                   const std::vector<uint32_t>& sequences) {
    int result = ProtoWriteEventListHead(channel, sync_id, count);
    // |count| goes out as given, independent of events.size(); |sequences| needs an entry for each
    // event.
    for (size_t i = 0; result == 0 && i < events.size(); ++i) result = ProtoWriteEventV3(channel, sequences[i], events[i]);
    return result;
}
