#include "ContentAdmission.h"

#include "ErrorCodes.h"
#include "ProtoFilePayload.h"

#include <sys/statvfs.h>

int CheckContentAdmission(uint8_t delta_type, uint64_t total, uint64_t announced_size, uint64_t free_bytes) {
    if (delta_type == kPayloadPlain && total != announced_size) return -SYNC_ERR_PROTOCOL;
    // A delta is stored first, then the patched file is built beside it.
    const uint64_t needed = delta_type == kPayloadPlain ? total : total + announced_size;
    const bool overflow = needed < total;
    if (overflow || needed > free_bytes) return -SYNC_ERR_DISK_FULL;
    return 0;
}

int CheckAttributeAdmission(uint8_t delta_type, uint64_t total, uint64_t announced_size, uint64_t free_bytes) {
    // Attributes are unpacked as they arrive: a delta of them is nothing
    // this side can apply.
    if (delta_type != kPayloadPlain) return -SYNC_ERR_PROTOCOL;
    return CheckContentAdmission(delta_type, total, announced_size, free_bytes);
}

uint64_t FreeBytesAt(const char* path) {
    struct statvfs info;
    if (statvfs(path, &info) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}
