/*
 * Trusts a record's size and time only when its signature's capture time is known.
 */
#include "WeakCheck.h"

#include "FileEventDB.h"
#include "SignMgr.h"

bool WeakCheckTrusted(const ClientFileEventInfo& record) {
    timespec captured{};
    if (!SignMgr::capturedAt(record.signPath, captured)) return false;
    // Example: a recorded time of 100 is trusted only from a capture at 102 on.
    return static_cast<int64_t>(captured.tv_sec) >= static_cast<int64_t>(record.fileModTime) + kUntrustedSeconds;
}
