// The fixed rules that mark a local file as not supported for sync.
#pragma once

#include <string>

// 0 when the file at the absolute `path` is allowed, 1 when a built-in rule
// rejects it. Prints the rule that rejected it on standard output.
int InBlackList(const std::string& path);
