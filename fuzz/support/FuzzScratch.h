// A private temporary folder for the inputs a target must hand over as
// files. One per process, removed at exit.
#pragma once

#include <string>

// The folder; created on first use.
const std::string& FuzzScratchDir();
// A path below it.
std::string FuzzScratchPath(const std::string& name);
// Replaces the file's content; aborts when it cannot (the run would test nothing).
void FuzzWriteFile(const std::string& path, const void* data, size_t size);
std::string FuzzReadFile(const std::string& path);
