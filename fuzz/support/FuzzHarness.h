// Shared by the libFuzzer entry and the replay program.
#pragma once

#include <string>

// The process-wide set-up every target relies on; safe to call often.
void FuzzInitOnce();
// Writes FuzzSeeds() into |dir| as files; 0 or 1.
int WriteSeeds(const std::string& dir);
