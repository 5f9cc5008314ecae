/*
 * Writes a download payload whose length section announces |announced| bytes while the blocks
 * carry the file's real bytes. After the type and length sections, it reads the file from offset 0
 * with pread and sends each chunk as a numbered id and data section, flushing after each one.
 */
#include "FaultyPayload.h"

#include "ErrorCodes.h"
#include "ProtoCommon.h"
#include "ProtoFilePayload.h"

#include <unistd.h>

#include <cerrno>

int WritePayloadAnnouncing(Channel& channel, uint8_t delta_type, int fd, uint64_t announced) {
    int result = ProtoWriteSection(channel, ZPROTO_ID_DELTATYPE, delta_type);
    if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_DELTALEN, announced);
    uint8_t buffer[kPayloadBlockSize];
    off_t offset = 0;
    for (uint32_t block = 0; result == 0; ++block) {
        const ssize_t count = pread(fd, buffer, sizeof(buffer), offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -SYNC_ERR_SYSTEM;
        if (count == 0) break;
        offset += count;
        result = ProtoWriteSection(channel, ZPROTO_ID_DELTAID, block);
        if (result == 0) result = ProtoWriteSection(channel, ZPROTO_ID_DELTADATA, buffer, static_cast<int32_t>(count));
        if (result == 0) result = channel.FlushWrite(0);
    }
    return result;
}
