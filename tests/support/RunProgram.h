// Runs a program (a bare name is looked up in PATH) to its end with the given arguments (no shell involved),
// standard input closed, and collects its standard output.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string output;
};

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args);
