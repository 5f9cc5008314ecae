// Start-up waits for the event database. Without it every local file would
// look new and every server file unknown, so nothing may be synced until it
// opens (a full or unreadable database folder): the UI is shown why, the
// opening is tried again, and a terminate command or a signal still ends
// the daemon meanwhile.
#pragma once

#include "SFSysInfo.h"

// 0 once the event database is open; -1 when the daemon is to end.
int WaitForEventDatabase(const SFSysInfo& configuration);
