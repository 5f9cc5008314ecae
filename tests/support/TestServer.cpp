#include "TestServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kStopPollMs = 10;
constexpr int kExecFailedStatus = 127;
constexpr const char* kLoopback = "127.0.0.1";

void ChildExec(const std::vector<std::string>& args, int out_fd) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(kExecFailedStatus);
}

// The first line |fd| delivers within the time-out; empty if none.
std::string ReadLine(int fd, int timeout_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd entry = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::string();
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return std::string();
        line.append(buffer, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

TestServerProcess::Options::Options()
    : users(std::string(kTestServerUser) + ":" + kTestServerPassword + ":" + kTestServerSession + "\n" +
            kTestServerUser2 + ":" + kTestServerPassword2 + ":" + kTestServerSession2 + "\n") {}

TestServerProcess::TestServerProcess() : TestServerProcess(Options()) {}

TestServerProcess::TestServerProcess(Options options) : options_(std::move(options)), root_(dir_ / "root") {}

TestServerProcess::~TestServerProcess() { Stop(); }

bool TestServerProcess::Start() {
    const std::string users = dir_.Write("users", options_.users);
    chmod(users.c_str(), 0600);
    // Started again, it listens where it did before: its clients keep
    // their address.
    std::vector<std::string> args = {SYNC_TEST_SERVER_PATH, "--root", root_, "--port", std::to_string(port_), "--users", users,
                                     "--keepalive", std::to_string(options_.keepalive)};
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) ChildExec(args, pipe_fds[1]);
    close(pipe_fds[1]);
    const std::string line = pid_ > 0 ? ReadLine(pipe_fds[0], kStartTimeoutMs) : std::string();
    close(pipe_fds[0]);
    port_ = atoi(line.c_str());
    if (port_ > 0) return true;
    port_ = 0;
    ADD_FAILURE() << "sync-test-server did not report its port";
    Stop();
    return false;
}

int TestServerProcess::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < kStopTimeoutMs && done == 0; waited += kStopPollMs) {
        done = waitpid(pid_, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    if (done == 0) {
        ADD_FAILURE() << "sync-test-server did not stop on SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestServerProcess::SharePath(const std::string& path) const { return root_ + "/share" + path; }

ProgramResult TestServerProcess::Admin(std::vector<std::string> args) const {
    if (args.empty()) return ProgramResult();
    args.insert(args.begin() + 1, {"--root", root_});
    return RunProgram(SYNC_TEST_SERVER_PATH, args);
}

void TestServerProcess::SetFaults(const std::string& rules) const {
    // A new file each time: the server notices the change by its identity.
    const std::string next = root_ + "/faults.next";
    WriteFileText(next, rules);
    if (rename(next.c_str(), (root_ + "/faults").c_str()) != 0) ADD_FAILURE() << "cannot replace the fault rules";
}

std::vector<std::string> TestServerProcess::RequestLogLines() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadFileText(root_ + "/requests.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

AuthInfo TestServerProcess::Auth(const std::string& session) const {
    AuthInfo info;
    info.address = kLoopback;
    info.port = static_cast<uint32_t>(port_);
    info.session = session;
    return info;
}

int TestServerProcess::Connect(Channel& channel) const { return channel.Open(kLoopback, port_, false); }
