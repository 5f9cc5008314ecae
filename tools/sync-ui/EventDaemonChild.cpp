/*
 * Starts fsevent-daemon with "--socket" and its output sent to an append-mode log, then waits
 * until the socket accepts connections. IsSocketServed is the readiness probe. Reap and Stop share
 * pid_, which becomes -1 once the child is collected, so later calls do nothing.
 */
#include "EventDaemonChild.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kExecFailedStatus = 127;
constexpr int kPollMs = 20;
constexpr mode_t kPrivateFile = 0600;

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, char* const* argv, int log_fd) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(kExecFailedStatus);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) signal(signal_number, SIG_DFL);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(log_fd >= 0 ? log_fd : null_fd, STDOUT_FILENO);
    dup2(log_fd >= 0 ? log_fd : null_fd, STDERR_FILENO);
    execvp(argv[0], argv);
    // No report pipe is used here: exit status 127 is the only sign of a failed exec, and
    // WaitStatusText reads a daemon's own 127 the same way.
    _exit(kExecFailedStatus);
}

std::string WaitStatusText(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == kExecFailedStatus) return "fsevent-daemon could not be run";
        return "fsevent-daemon exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return "fsevent-daemon was killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

// connect succeeds only while some process listens on the path; a missing file or a refused
// connection gives false. The length check leaves room for the terminator, which the zeroed
// address supplies. The probe connection closes as soon as sock goes out of scope.
bool IsSocketServed(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.data(), path.size());
    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return sock && connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool EventDaemonChild::Start(const std::string& program, const std::string& socket, const std::string& log_path,
                             std::string& error) {
    sockaddr_un address;
    // Same length limit as IsSocketServed, checked up front so the problem is reported instead of
    // surfacing as a timeout.
    if (socket.size() >= sizeof(address.sun_path)) {
        error = "the event daemon's socket path " + socket + " is too long for a unix socket";
        return false;
    }
    // A log that cannot be opened is not fatal; the child then writes to /dev/null.
    UniqueFd log_fd(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFile));
    std::string words[] = {program, "--socket", socket};
    char* argv[] = {&words[0][0], &words[1][0], &words[2][0], nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start fsevent-daemon: ") + strerror(errno);
        return false;
    }
    if (pid == 0) ExecChild(parent, argv, log_fd.get());
    pid_ = pid;
    // Every 20 ms, until kReadyWaitMs has passed, the socket is checked first and then whether the
    // child has already ended. An ended child's status is reported along with the log path.
    for (int waited = 0; waited < kReadyWaitMs; waited += kPollMs) {
        if (IsSocketServed(socket)) return true;
        std::string how;
        if (Reap(how)) {
            error = how + " (its log: " + log_path + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    error = "fsevent-daemon did not serve " + socket + " in time";
    // Stop ends the child that was started, so a late daemon does not linger.
    Stop();
    return false;
}

bool EventDaemonChild::Reap(std::string& how) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    how = WaitStatusText(status);
    return true;
}

// Sends SIGTERM and polls every 20 ms for up to kStopGraceMs. After that it sends SIGKILL and
// waits blocking, and pid_ is cleared on either path.
void EventDaemonChild::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int waited = 0; waited < kStopGraceMs; waited += kPollMs) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}
