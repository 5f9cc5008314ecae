/*
 * Keeps a per-thread flag that Note sets on ENOSPC or EDQUOT and only Clear resets.
 */
#include "DiskFull.h"

#include <cerrno>

namespace {

thread_local bool t_seen = false;

}  // namespace

void DiskFull::Note(int error) {
    if (error == ENOSPC || error == EDQUOT) t_seen = true;
}

void DiskFull::Clear() { t_seen = false; }

bool DiskFull::Seen() { return t_seen; }
