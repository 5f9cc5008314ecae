// When an unchanged size and whole-second time may be taken for unchanged
// content. An edit that keeps the size within the second a record holds is
// invisible to them; it can only have been made in that second, so the two
// are trusted only when the content the record describes was read safely
// after it. Not the commit: an upload commits long after its read, and an
// edit made in between, in the second of the read, would pass for the
// recorded content. The capture time is the signature file's own
// modification time (SignMgr). The worker's modification check and the
// rescan's comparison both ask.
#pragma once

#include <cstdint>

struct ClientFileEventInfo;

// A record's time within this many seconds before its capture (or after
// it) may hide an edit made in the same second.
constexpr int64_t kUntrustedSeconds = 2;

// Whether `record`'s size and time alone tell that its file is unchanged
// when they match; otherwise the content's checksum must be compared.
bool WeakCheckTrusted(const ClientFileEventInfo& record);
