// Packing of a file's extended attributes into an attribute file (AppleDouble
// version 2 with the extended-attribute header) and back, with the
// attribute names of the filter left out.
//
// On this platform a packed attribute named X is the local attribute
// "user.X"; no other namespace is read or written. The Finder information
// and the resource fork travel as the file's two AppleDouble entries and are
// kept locally as "user.com.apple.FinderInfo" and
// "user.com.apple.ResourceFork". Attributes are never read or set through a
// symbolic link.
#pragma once

#include "Filter.h"

#include <cstdint>

// Flag values of the facility whose calls this mirrors.
constexpr uint32_t COPYFILE_XATTR = 0x4;
constexpr uint32_t COPYFILE_CHECK = 0x10000;
constexpr uint32_t COPYFILE_PACK = 0x400000;
constexpr uint32_t COPYFILE_UNPACK = 0x800000;

// Results. Negative: failure, reason in errno (EINVAL for an invalid
// attribute file; nothing on the local file has changed then). Positive:
// the call did its work with a warning and must not be retried:
//  - COPYFILE_PACK_AREA_FULL (pack): some values did not fit the 131072-byte
//    area and were packed empty;
//  - COPYFILE_ATTR_REFUSED (unpack, copy): the local file system refused one
//    or more attributes (too large, not supported); each was reported once
//    on standard output and every other attribute was applied.
// The check operation returns COPYFILE_XATTR when the file has attributes,
// 0 when it has none.
constexpr int COPYFILE_PACK_AREA_FULL = 1;
constexpr int COPYFILE_ATTR_REFUSED = 2;

// Callers pass no state; a private one lives for the duration of the call.
struct copyfile_state_s;
typedef struct copyfile_state_s* copyfile_state_t;

//   pack    COPYFILE_PACK | COPYFILE_XATTR     src local file, dst attribute file to create
//   unpack  COPYFILE_UNPACK | COPYFILE_XATTR   src attribute file, dst local file
//   copy    COPYFILE_XATTR                     src local file, dst local file
//   check   COPYFILE_CHECK | COPYFILE_XATTR    src file, dst unused
// Any other flag combination fails with ENOTSUP.
int copyfile_zevo(const char* src, const char* dst, copyfile_state_t state, uint32_t flags, const Filter& filter);
