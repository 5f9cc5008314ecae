// Literal text inside a GLOB pattern.
#pragma once

#include <string>
#include <string_view>

// `text` with each GLOB metacharacter (*, ? and [) wrapped in brackets, so
// that a pattern built from it matches that text only. The result still
// needs SQL quoting.
std::string SqlGlobEscape(std::string_view text);
