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

// The session of the one account every benchmark's test server knows.
constexpr const char* kBenchSession = "bench-session";
// Writes the test server's users file with that account (mode 0600).
void WriteBenchUsers(const std::string& path);

// Seconds of a monotonic clock.
double NowSeconds();
// Parses a size argument such as "268435456", "256M" or "1G"; 0 if bad.
uint64_t ParseSize(const char* text);
// Argument |index| read by ParseSize, or |fallback| when it is not given.
uint64_t SizeArgument(int argc, char** argv, int index, uint64_t fallback);
// Writes |size| bytes of pseudo-random content; false on failure.
bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed);
// Content for a sample file: random above a megabyte, a repeated pattern
// naming |seed| below it (small files only need to differ); false on failure.
bool WriteContent(const std::string& path, uint64_t size, uint32_t seed);
// On a virtual machine a write into a page the host has not backed yet
// costs about ten times one into a page just freed, so which of two runs
// writes first decides much of their ratio. With BENCH_WARM_PAGES set in
// the environment, a scratch file of |bytes| written and removed before
// each timed run gives every run the same pool of backed pages; without
// it nothing is done.
void WarmPagePool(const BenchDir& dir, uint64_t bytes);
// Runs a program without a shell; its exit status or -1. With
// `stdout_path`, its standard output goes to that file.
int RunProgram(const std::vector<std::string>& args, const std::string& stdout_path = std::string());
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

// Whether every one of |names| is found in PATH; the first missing one is
// named on standard error, with where it comes from.
bool HavePeers(const std::vector<std::string>& names);
// Whether something listens on 127.0.0.1:|port|, for peers that do not
// say when they are ready.
bool IsListeningOnLoopback(int port);
// Whether two files have the same content.
bool SameContent(const std::string& a, const std::string& b);
double Mebibytes(uint64_t bytes);

// A program run beside the benchmark: its standard input a pipe the
// benchmark may write to, its standard output a pipe whose first line can
// be read. Stopped (SIGTERM, then waited for) when the object goes.
class BenchProcess {
public:
    BenchProcess() = default;
    ~BenchProcess();
    BenchProcess(const BenchProcess&) = delete;
    BenchProcess& operator=(const BenchProcess&) = delete;

    bool Start(const std::vector<std::string>& args);
    // The first line of its output, waiting up to |timeout_ms|; empty if none.
    std::string FirstLine(int timeout_ms = 10000);
    bool Send(const std::string& bytes);
    // Its exit status once it ends within |timeout_ms|, else -1.
    int Wait(int timeout_ms = 60000);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// sync-test-server on a free loopback port, serving |root|; |extra_args|
// follow the fixed ones (--request-log FILE ...).
class BenchServer {
public:
    bool Start(const std::string& server_program, const std::string& root, const std::string& users,
               const std::vector<std::string>& extra_args = {});
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }

private:
    BenchProcess process_;
    int port_ = 0;
};

// A daemon layout of its own under |dir|/|name|: watch folder, database
// and log folders, a filter without rules and a client.conf for user
// "bench" with |session| against 127.0.0.1:|port| and a free ui_port,
// followed by |extra_conf|. Returns client.conf's path.
std::string WriteDaemonLayout(const BenchDir& dir, const std::string& name, int port, const std::string& session,
                              const std::string& extra_conf = std::string());

// A loopback port nobody listens on right now.
int FreeLoopbackPort();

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
