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
// Runs a program without a shell; its exit status or -1.
int RunProgram(const std::vector<std::string>& args);
// Whether two files have the same content.
bool SameContent(const std::string& a, const std::string& b);
double Mebibytes(uint64_t bytes);

// One figure of a benchmark beside its peer measured in the same run.
// PrintFigure writes it for the reader and as one "FIGURE|..." line that
// scripts/bench.sh gathers into its table.
struct BenchFigure {
    std::string name;
    double ours = 0;
    double peer = 0;         // 0: no peer figure
    std::string unit;        // of both figures, e.g. "s" or "commits/s"
    std::string peer_name;   // what the peer figure measures
    bool higher_is_better = false;
    std::string goal;        // in words, e.g. ">= 5000 commits/s"
    bool met = true;
};
void PrintFigure(const BenchFigure& figure);
