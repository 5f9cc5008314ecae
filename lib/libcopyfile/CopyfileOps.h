// The operations behind copyfile_zevo, one per use.
#pragma once

#include "Filter.h"

namespace copyfile_ops {

// Names with a meaning of their own in the attribute file.
constexpr const char* kFinderInfoName = "com.apple.FinderInfo";
constexpr const char* kResourceForkName = "com.apple.ResourceFork";
constexpr const char* kAclTextName = "com.apple.acl.text";
// Quarantine data is not supported; this name never matches a real attribute.
constexpr const char* kQuarantineName = "figgledidiggledy";

int Pack(const char* src, const char* dst, const Filter& filter);
int Unpack(const char* src, const char* dst, const Filter& filter);
int CopyAttributes(const char* src, const char* dst);
int Check(const char* path);

}  // namespace copyfile_ops
