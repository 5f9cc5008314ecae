/*
 * Starts a peer program and learns its port from the first line of its standard output. That line
 * is read through a close-on-exec pipe, with a deadline scaled by ScaledWaitMs, and the pipe is
 * closed once it is read. Stop and Kill reap the child and reset pid_, so a second call does
 * nothing; the destructor calls Stop. FreeLoopbackPort binds a socket to port 0 on loopback and
 * returns the port the system gave it.
 */
#include "ServiceProcess.h"

#include "UniqueFd.h"
#include "WaitScale.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kStopPollMs = 10;
constexpr int kExecFailedStatus = 127;

// execv runs argv[0] as a path, with no PATH lookup. Standard error is appended to |error_path|
// when one is given, and otherwise stays the test's.
void ChildExec(const std::vector<std::string>& args, int out_fd, const std::string& error_path) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    if (!error_path.empty()) {
        const int error_fd = open(error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(kExecFailedStatus);
}

// The first line |fd| delivers within the time-out; empty if none.
std::string ReadLine(int fd, int timeout_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reads in pieces until a line feed has arrived, and drops any bytes after it.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd entry = {fd, POLLIN, 0};
        // Each poll waits only for what is left until the deadline, so the whole read stays within
        // timeout_ms. A time-out, poll error or end of file yields an empty line.
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::string();
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return std::string();
        line.append(buffer, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Start(const std::vector<std::string>& args, const std::string& error_path) {
    int pipe_fds[2];
    if (args.empty() || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start a peer program";
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) ChildExec(args, pipe_fds[1], error_path);
    close(pipe_fds[1]);
    // If fork failed, pid_ is negative and no line is read, so port_ becomes 0 and Start fails.
    const std::string line = pid_ > 0 ? ReadLine(pipe_fds[0], ScaledWaitMs(kStartTimeoutMs)) : std::string();
    close(pipe_fds[0]);
    // atoi gives 0 for an empty or non-numeric line, and 0 counts as no port.
    port_ = atoi(line.c_str());
    if (port_ > 0) return true;
    ADD_FAILURE() << args[0] << " did not report its port";
    Stop();
    return false;
}

int ServiceProcess::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Polls every kStopPollMs up to the scaled stop time-out; with an unscaled 5000 ms that is at
    // most 500 polls.
    for (int waited = 0; waited < ScaledWaitMs(kStopTimeoutMs) && done == 0; waited += kStopPollMs) {
        done = waitpid(pid_, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    if (done == 0) {
        ADD_FAILURE() << "a peer program did not stop on SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // A status counts only if waitpid reaped the child within the wait and the child exited
    // normally; a child killed with SIGKILL gives -1.
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServiceProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The zero-initialised address asks for port 0, meaning any free port, and 0 is returned if bind
// or getsockname fails. The socket closes on return, so the port is not held for the caller.
int FreeLoopbackPort() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}
