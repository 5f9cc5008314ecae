#include "BenchSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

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

namespace {

std::string Compact(double value) {
    char text[32];
    snprintf(text, sizeof(text), "%.4g", value);
    return text;
}

}  // namespace

void PrintFigure(const BenchFigure& f) {
    // How many times the peer does better; below 1 we do better.
    double ratio = 0;
    if (f.peer > 0 && f.ours > 0) ratio = f.higher_is_better ? f.peer / f.ours : f.ours / f.peer;
    const std::string ours = Compact(f.ours) + " " + f.unit;
    const std::string peer = f.peer > 0 ? Compact(f.peer) + " " + f.unit + " (" + f.peer_name + ")" : "-";
    const std::string ratio_text = f.peer > 0 ? Compact(ratio) : "-";
    const char* verdict = f.met ? "met" : "NOT MET";
    printf("  %-46s %-16s peer %s, ratio %s; goal %s: %s\n", f.name.c_str(), ours.c_str(), peer.c_str(),
           ratio_text.c_str(), f.goal.c_str(), verdict);
    printf("FIGURE|%s|%s|%s|%s|%s|%s\n", f.name.c_str(), ours.c_str(), peer.c_str(), ratio_text.c_str(),
           f.goal.c_str(), verdict);
}
