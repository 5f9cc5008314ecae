/*
 * A record is trusted only when its signature was committed kUntrustedSeconds or more after the
 * file's modification time.
 */
#include "WeakCheck.h"

#include "FileEventDB.h"
#include "SignMgr.h"

bool WeakCheckTrusted(const ClientFileEventInfo& record) {
    int64_t committed = 0;
    if (!SignMgr::committedAt(record.signPath, committed)) return false;
    return committed >= static_cast<int64_t>(record.fileModTime) + kUntrustedSeconds;
}
