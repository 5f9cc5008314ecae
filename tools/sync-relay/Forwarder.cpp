#include "Forwarder.h"

#include "ErrorCodes.h"

#include <poll.h>

namespace {

// How often the loop looks at the stop flag.
constexpr int kStopCheckMs = 200;

// Sends |n| bytes whole through |to|.
bool Pass(Channel& to, const uint8_t* bytes, uint32_t n) { return to.Write(bytes, n) == 0 && to.FlushWrite(0) == 0; }

// One receive from |from| passed on to |to|: bytes moved, 0 when nothing
// was ready after all, -1 when this side is done.
int64_t Move(int received, Channel& to, const uint8_t* bytes) {
    if (received == -SYNC_ERR_TIMEOUT) return 0;
    if (received <= 0) return -1;
    return Pass(to, bytes, static_cast<uint32_t>(received)) ? received : -1;
}

}  // namespace

ForwardCounts Forward(RelayClientChannel& client, TargetChannel& target, const StopFlag& stop) {
    ForwardCounts counts;
    uint8_t buffer[Channel::kDefaultCapacity];
    while (stop.load() == 0) {
        int64_t moved = 0;
        if (client.HasPendingInput()) {
            const uint32_t taken = client.TakeBuffered(buffer, sizeof(buffer));
            moved = taken > 0 ? Move(static_cast<int>(taken), target, buffer)
                              : Move(client.ReadSome(buffer, sizeof(buffer)), target, buffer);
            if (moved < 0) break;
            counts.to_target += static_cast<uint64_t>(moved);
            continue;
        }
        pollfd entries[2] = {{client.Descriptor(), POLLIN, 0}, {target.Descriptor(), POLLIN, 0}};
        if (poll(entries, 2, kStopCheckMs) <= 0) continue;
        if (entries[0].revents) {
            moved = Move(client.ReadSome(buffer, sizeof(buffer)), target, buffer);
            if (moved < 0) break;
            counts.to_target += static_cast<uint64_t>(moved);
        }
        if (entries[1].revents) {
            moved = Move(target.ReadSome(buffer, sizeof(buffer)), client, buffer);
            if (moved < 0) break;
            counts.to_client += static_cast<uint64_t>(moved);
        }
    }
    return counts;
}
