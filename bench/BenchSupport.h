// Small helpers shared by the benchmark programs.
#pragma once

#include <sys/types.h>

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
// A program running beside the benchmark, its standard input and output
// given (-1: /dev/null) and its errors silenced; killed and reaped when
// the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts |args| (a bare program name is looked up in PATH).
    bool Start(const std::vector<std::string>& args, int stdin_fd, int stdout_fd);
    // Waits for its end: the exit status, or -1.
    int Wait();

private:
    pid_t pid_ = -1;
};

// Whether a program of that name is found in PATH.
bool HaveProgram(const std::string& name);
// Whether something listens on 127.0.0.1:|port|, for peers that do not
// say when they are ready.
bool IsListeningOnLoopback(int port);
// Whether two files have the same content.
bool SameContent(const std::string& a, const std::string& b);
double Mebibytes(uint64_t bytes);
