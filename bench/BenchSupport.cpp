/*
 * Provides the shared plumbing of the benchmarks: a temporary folder removed at scope end, sample
 * content writers, size argument parsing, child processes of three kinds (run to completion,
 * silenced, or joined by pipes), readiness checks through PATH and the kernel's TCP table, and
 * figure printing. BenchServer builds on BenchProcess: it starts the server with port 0 and reads
 * the chosen port from its first output line. WriteDaemonLayout and FreeLoopbackPort prepare a
 * daemon's folders and client.conf against such a server. Processes started here are stopped and
 * reaped by their owners' destructors unless waited for first.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

BenchDir::BenchDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/syncbench.XXXXXX";
    // On mkdtemp failure path_ stays empty and the destructor removes nothing.
    if (mkdtemp(templ.data())) path_ = templ;
}

BenchDir::~BenchDir() {
    // BENCH_KEEP leaves the logs and databases of a run to be read.
    if (getenv("BENCH_KEEP")) {
        if (!path_.empty()) fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteBenchUsers(const std::string& path) {
    std::ofstream(path) << "bench:bench:" << kBenchSession << "\n";
    // The file is created with the default mode first and narrowed afterwards.
    chmod(path.c_str(), 0600);
}

double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Suffixes are binary multiples: "256M" gives 256 << 20 = 268435456. A lower-case suffix or a
// fraction such as "1.5G" stops at a character other than these and returns 0.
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

uint64_t SizeArgument(int argc, char** argv, int index, uint64_t fallback) {
    // A given but bad argument yields 0, not |fallback|.
    return argc > index ? ParseSize(argv[index]) : fallback;
}

bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
    // One random megabyte, varied per repetition so blocks never repeat.
    std::mt19937 generator(seed);
    // 1 << 18 words of four bytes make one MiB.
    std::vector<uint32_t> block(1 << 18);
    for (uint32_t& word : block) word = generator();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    uint32_t round = 0;
    while (written < size && out) {
        // Every 97th word is changed each round with a wrapping multiply, so successive megabytes
        // differ.
        for (size_t i = 0; i < block.size(); i += 97) block[i] ^= ++round * 2654435761u;
        // The last write is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const uint64_t n = std::min<uint64_t>(size - written, block.size() * sizeof(uint32_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    return static_cast<bool>(out);
}

void WarmPagePool(const BenchDir& dir, uint64_t bytes) {
    if (!getenv("BENCH_WARM_PAGES")) return;
    const std::string scratch = dir / "page-pool.scratch";
    const std::vector<char> zeros(1 << 20, 0);
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        // Written in whole MiB steps, so 1.5 MiB requested writes 2 MiB.
        for (uint64_t written = 0; written < bytes && out; written += zeros.size())
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // The stream closes at the end of the inner block, before the file is removed.
    unlink(scratch.c_str());
}

int RunProgram(const std::vector<std::string>& args, const std::string& stdout_path) {
    std::vector<char*> argv;
    // argv is built before fork so the child only calls exec and _exit.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!stdout_path.empty()) {
            // O_CLOEXEC closes the original at exec while the dup2 copy on standard output stays
            // open.
            const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // A redirect or exec failure exits 127, which the parent returns as an ordinary
            // status.
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // Fork or wait failure and death by a signal all give -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    // Only reached for a child never waited for, since Wait sets pid_ to -1.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::Start(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    // Everything the child needs is prepared before the fork.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The descriptors dup2 makes from this survive exec; the original closes then.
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
    // A failed fork leaves pid_ at -1, so the destructor does nothing.
    return pid_ > 0;
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Blocks with no time-out.
    const pid_t done = waitpid(pid_, &status, 0);
    pid_ = -1;
    if (done <= 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}


namespace {

// Whether a program of that name is found in PATH.
bool HaveProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

bool HavePeers(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (HaveProgram(name)) continue;
        fprintf(stderr, "%s is not installed (scripts/setup.sh installs it)\n", name.c_str());
        return false;
    }
    return true;
}

bool IsListeningOnLoopback(int port) {
    // Local address 127.0.0.1 in the kernel's byte order, state 0A (listen).
    char wanted[32];
    // Port 873 gives "0100007F:0369 00000000:0000 0A"; %04X matches the kernel's upper-case hex.
    // Only the IPv4 table is read, so a listener bound only over IPv6 is not found.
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
        // Different read counts mean different lengths. A file that cannot be opened fails the
        // loop at once and returns false; two empty files return true.
        if (fa.gcount() != fb.gcount() || memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

namespace {

constexpr int kPollMs = 10;

}  // namespace

BenchProcess::~BenchProcess() {
    // Closing input_ first gives the child end of input before SIGTERM.
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

bool BenchProcess::Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    // O_CLOEXEC closes the original pipe ends at exec; the copies on descriptors 0 and 1 stay.
    // Standard error is inherited, unlike ChildProcess.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    return pid_ > 0;
}

std::string BenchProcess::FirstLine(int timeout_ms) {
    std::string line;
    // Each pass counts 10 ms whether or not poll waited that long. Text after the first newline is
    // dropped; without a newline by the time-out or end of output, the partial text is returned.
    for (int waited = 0; waited < timeout_ms && line.find('\n') == std::string::npos; waited += kPollMs) {
        pollfd entry = {output_, POLLIN, 0};
        if (poll(&entry, 1, kPollMs) <= 0) continue;
        char buffer[64];
        const ssize_t n = read(output_, buffer, sizeof(buffer));
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

bool BenchProcess::Send(const std::string& bytes) {
    // One write; a partial write counts as failure.
    return write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int BenchProcess::Wait(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += kPollMs) {
        int status = 0;
        // WNOHANG allows the 10 ms polling; on time-out pid_ stays set, so the destructor still
        // signals the child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(kPollMs * 1000);
    }
    return -1;
}

bool BenchServer::Start(const std::string& server_program, const std::string& root, const std::string& users,
                        const std::vector<std::string>& extra_args) {
    // Port 0 lets the server choose, and it prints the port as its first line.
    std::vector<std::string> args = {server_program, "--root", root, "--port", "0", "--users", users};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!process_.Start(args)) return false;
    // A missing or non-numeric line parses to 0 and fails the start.
    port_ = atoi(process_.FirstLine().c_str());
    return port_ > 0;
}

std::string WriteDaemonLayout(const BenchDir& dir, const std::string& name, int port, const std::string& session,
                              const std::string& extra_conf) {
    const std::string base = dir / name;
    for (const char* sub : {"", "/watch", "/app", "/app/db", "/app/conf", "/app/log"}) mkdir((base + sub).c_str(), 0755);
    std::ofstream(base + "/app/conf/filter") << "[Version]\nmajor = 1\nminor = 1\n";
    std::ofstream(base + "/app/log/syncfolder_c.debug") << "";
    const std::string conf = base + "/app/conf/client.conf";
    std::ofstream(conf) << "user=bench\nsession=" << session << "\nserver=127.0.0.1\nport=" << port
                        << "\nui_port=" << FreeLoopbackPort() << "\nwatch=\"" << base << "/watch\"\ndb_loc=\""
                        << base << "/app/db\"\n"
                        << extra_conf;
    return conf;
}

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    // Binding port 0 makes the kernel assign a free port, read back with getsockname; closing the
    // socket frees it again. 0 is returned on any failure.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

namespace {

std::string Compact(double value) {
    char text[32];
    // 1234.567 prints as "1235" and 0.000123 as "0.000123".
    snprintf(text, sizeof(text), "%.4g", value);
    return text;
}

}  // namespace

void PrintFigure(const BenchFigure& f) {
    // How many times the peer does better; below 1 we do better.
    double ratio = 0;
    // Lower is better: ours 2 s against peer 3 s gives 0.6667. Higher is better: ours 5000 against
    // peer 4000 gives 0.8. If either figure is not positive, ratio stays 0.
    if (f.peer > 0 && f.ours > 0) ratio = f.higher_is_better ? f.peer / f.ours : f.ours / f.peer;
    const std::string ours = Compact(f.ours) + " " + f.unit;
    const std::string peer = f.peer > 0 ? Compact(f.peer) + " " + f.unit + " (" + f.peer_name + ")" : "-";
    const std::string ratio_text = f.peer > 0 ? Compact(ratio) : "-";
    const char* verdict = f.met ? "met" : "NOT MET";
    printf("  %-46s %-16s peer %s, ratio %s; goal %s: %s\n", f.name.c_str(), ours.c_str(), peer.c_str(),
           ratio_text.c_str(), f.goal.c_str(), verdict);
    // The same fields, separated by '|', on one line for the table script.
    printf("FIGURE|%s|%s|%s|%s|%s|%s\n", f.name.c_str(), ours.c_str(), peer.c_str(), ratio_text.c_str(),
           f.goal.c_str(), verdict);
}

// Above this size sample content is random rather than a repeated pattern.
constexpr uint64_t kPatternLimit = 1 << 20;

bool WriteContent(const std::string& path, uint64_t size, uint32_t seed) {
    // Exactly one MiB still takes the pattern path.
    if (size > kPatternLimit) return WriteRandomFile(path, size, seed);
    std::string text = std::to_string(seed) + ":";
    while (text.size() < size) text += text;
    text.resize(size);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}
