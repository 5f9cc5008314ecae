// Whether a download's content or attribute payload may be received,
// decided from its head before any byte of it is stored: whole content
// must be exactly the size the server announced for it, and what is to be
// stored must fit the free space of the watch folder's file system.
#pragma once

#include <cstdint>

// 0, -5 (whole content of another size than announced) or -16 (no room).
// |free_bytes| is the space left to the daemon.
int CheckContentAdmission(uint8_t delta_type, uint64_t total, uint64_t announced_size, uint64_t free_bytes);

// The same for an attribute payload, which always comes whole: 0, -5
// (a delta, or another size than announced) or -16 (no room).
int CheckAttributeAdmission(uint8_t delta_type, uint64_t total, uint64_t announced_size, uint64_t free_bytes);

// Bytes left to the daemon on the file system of |path|; UINT64_MAX when
// it cannot be told.
uint64_t FreeBytesAt(const char* path);
