// Whole-file writes for the migrator's output files.
#pragma once

#include <string>

namespace upgrade {

// Creates (with `mode`) or truncates the file and writes `content`. False
// when the file cannot be created or a write or the close fails.
bool WriteTextFile(const std::string& path, const std::string& content, unsigned mode);

}  // namespace upgrade
