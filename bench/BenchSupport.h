// Small helpers shared by the benchmark programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A temporary folder removed with its contents at exit of scope.
class BenchDir {
public:
    BenchDir();
    ~BenchDir();
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Seconds of a monotonic clock.
double NowSeconds();
// Parses a size argument such as "268435456", "256M" or "1G"; 0 if bad.
uint64_t ParseSize(const char* text);
// Writes |size| bytes of pseudo-random content; false on failure.
bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed);
// Runs a program without a shell; its exit status or -1. With
// `stdout_path`, its standard output goes to that file.
int RunProgram(const std::vector<std::string>& args, const std::string& stdout_path = std::string());
// Whether two files have the same content.
bool SameContent(const std::string& a, const std::string& b);
double Mebibytes(uint64_t bytes);
