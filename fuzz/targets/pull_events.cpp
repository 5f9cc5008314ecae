// The syncer's pull exchange: request, response code, the event list of
// protocol 4 and the keep-alive section. Every event it accepts names a
// path inside the share.
#include "FuzzPeer.h"
#include "FuzzTarget.h"
#include "WireSeeds.h"

#include "ProtoCommon.h"
#include "ProtoServer.h"
#include "ProtoSync.h"
#include "SyncPath.h"

namespace {

std::string Answer(uint64_t count, const std::vector<Event>& events, const std::vector<uint32_t>& sequences) {
    return RecordWire([&](Channel& c) {
        int result = ProtoWriteResponse(c, SCMD_EVT_PULL, kServerResponseOk);
        if (result == 0) result = WriteEventList(c, 500, count, events, sequences);
        if (result == 0) result = ProtoWriteSection(c, ZPROTO_ID_ALIVE, uint32_t{60});
        return result;
    });
}

// One unsafe event between two safe ones.
std::string WithSafeNeighbour(const std::string& unsafe_path) {
    const std::vector<Event> events = {
        FuzzServerEvent(EV_ADD, false, 1, "/before.txt"),
        FuzzServerEvent(EV_ADD, false, 2, unsafe_path),
        FuzzServerEvent(EV_REMOVE, false, 3, "/after.txt"),
    };
    return Answer(events.size(), events, {0, 1, 2});
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
    FuzzChannel wire(data, size);
    PullEventContext ctx;
    ctx.session = "fuzz-session";
    ctx.syncId = 7;
    const int result = ProtoPullEvent(wire.channel, ctx);
    for (const Event& event : ctx.events) {
        FUZZ_CHECK(IsSafeSyncPath(event.path), "an event names '%s'", event.path.c_str());
        FUZZ_CHECK(event.IsServer(), "an event without the server flag");
    }
    return result == 0 ? 0 : 1;
}

std::vector<FuzzSeed> FuzzSeeds() {
    const std::vector<Event> events = {
        FuzzServerEvent(EV_ADD, false, 11, "/docs/a.txt"),
        FuzzServerEvent(EV_ADD, true, 12, "/docs"),
        FuzzServerEvent(EV_REMOVE, false, 13, "/old.txt"),
        FuzzServerEvent(EV_REMOVE, true, 14, "/old dir"),
    };
    const std::vector<uint32_t> in_order = {0, 1, 2, 3};
    const std::string valid = Answer(events.size(), events, in_order);
    std::vector<FuzzSeed> seeds = {
        {"valid-events", valid, true},
        {"valid-empty", Answer(0, {}, {}), true},
        {"valid-refused", RecordWire([](Channel& c) { return WriteSyncAnswer(c, SCMD_EVT_PULL, 9, nullptr); }), true},
        {"bad-count-past-data", Answer(5, events, in_order), false},
        {"bad-count-far-past-data", Answer(UINT64_MAX, {}, {}), false},
        {"bad-sequence", Answer(2, {events[0], events[1]}, {0, 2}), false},
        // An unsafe path costs only its own event: the others of the pull
        // are carried out and the sync id advances.
        {"valid-skips-dotdot", WithSafeNeighbour("/a/../../etc/passwd"), true},
        {"valid-skips-relative", WithSafeNeighbour("etc"), true},
        {"valid-skips-empty-component", WithSafeNeighbour("/a//b"), true},
        {"valid-skips-dot", WithSafeNeighbour("/."), true},
        {"valid-skips-root", WithSafeNeighbour("/"), true},
        {"bad-no-alive", valid.substr(0, valid.size() - 5), false},
    };
    return seeds;
}
