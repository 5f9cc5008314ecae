#include "BenchSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

BenchDir::BenchDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/syncbench.XXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
}

BenchDir::~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t ParseSize(const char* text) {
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (end == text) return 0;
    switch (*end) {
        case '\0': return value;
        case 'K': return value << 10;
        case 'M': return value << 20;
        case 'G': return value << 30;
        default: return 0;
    }
}

bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
    // One random megabyte, varied per repetition so blocks never repeat.
    std::mt19937 generator(seed);
    std::vector<uint32_t> block(1 << 18);
    for (uint32_t& word : block) word = generator();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    uint32_t round = 0;
    while (written < size && out) {
        for (size_t i = 0; i < block.size(); i += 97) block[i] ^= ++round * 2654435761u;
        const uint64_t n = std::min<uint64_t>(size - written, block.size() * sizeof(uint32_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    return static_cast<bool>(out);
}

int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Start(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    // Everything the child needs is prepared before the fork.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(stdin_fd >= 0 ? stdin_fd : null_fd, STDIN_FILENO);
        dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(null_fd);
    return pid_ > 0;
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, 0);
    pid_ = -1;
    if (done <= 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool HaveProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

bool IsListeningOnLoopback(int port) {
    // Local address 127.0.0.1 in the kernel's byte order, state 0A (listen).
    char wanted[32];
    snprintf(wanted, sizeof(wanted), "0100007F:%04X 00000000:0000 0A", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
        if (line.find(wanted) != std::string::npos) return true;
    return false;
}

bool SameContent(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
