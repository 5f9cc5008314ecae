/*
 * Runs sync-daemon as a child process. Start forks and execs it over three close-on-exec pipes:
 * command bytes go to its stdin, its stdout and stderr come back, and a third pipe reports exec's
 * errno. After that the UI sends bytes with SendCommand, drains output with ReadOutput when
 * output_fd is readable, and polls Reap. running() holds from a successful Start until the child
 * is reaped, and the destructor kills and waits for a child that is still running.
 */
#include "DaemonChild.h"

#include "FdIo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kExecFailedStatus = 127;
// A child killed by a signal gets the shell's exit code, 128 plus the signal number.
constexpr int kSignalExitBase = 128;
constexpr size_t kReadChunk = 4096;
// A longer run of output without a line feed is shown in pieces.
constexpr size_t kMaxLine = 4096;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
    // With O_CLOEXEC the ends close at exec. The exception is the ends dup2'd onto 0, 1 and 2,
    // because dup2 clears the flag on the copies.
    bool Open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return true;
    }
};

// Non-blocking, so neither side stalls the UI loop. A full command pipe makes write fail with
// EAGAIN, and SendCommand then returns false.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, const std::vector<char*>& argv, int input, int output, int report) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the UI died before prctl took effect, no SIGTERM would ever arrive, so the child gives up
    // instead.
    if (getppid() != parent) _exit(kExecFailedStatus);  // the UI is already gone

    // The UI blocks and ignores signals for its own loop; the daemon must
    // start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) signal(signal_number, SIG_DFL);

    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execvp(argv[0], argv.data());
    const int error = errno;
    // The report pipe is close-on-exec, so a successful exec closes it with nothing written.
    WriteAll(report, &error, sizeof(error));
    _exit(kExecFailedStatus);
}

}  // namespace

DaemonChild::~DaemonChild() {
    if (!running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool DaemonChild::Start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
    Pipe input, output, report;
    if (!input.Open() || !output.Open() || !report.Open()) {
        error = std::string("cannot create a pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into words, which lives until Start returns and so outlasts the fork.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    // Reset here so that a DaemonChild can be started again after an earlier child was reaped.
    reaped_ = false;
    partial_line_.clear();
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("cannot start ") + program + ": " + strerror(errno);
        return false;
    }
    if (pid_ == 0) ExecChild(parent, argv, input.read_end.get(), output.write_end.get(), report.write_end.get());

    // The parent must close its copy of the write end, or ReadFully would never see the pipe end
    // after a successful exec. It then reads fewer bytes, so a full int means exec failed.
    report.write_end.reset();
    int exec_error = 0;
    if (ReadFully(report.read_end.get(), &exec_error, sizeof(exec_error)) == sizeof(exec_error)) {
        // The child is already on its way to _exit, so this blocking wait returns promptly.
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        error = "cannot run " + program + ": " + strerror(exec_error);
        return false;
    }
    // Only the parent's ends are kept; the remaining Pipe ends close when the Pipes go out of
    // scope.
    input_ = std::move(input.write_end);
    output_ = std::move(output.read_end);
    SetNonBlocking(input_.get());
    SetNonBlocking(output_.get());
    return true;
}

bool DaemonChild::SendCommand(unsigned char command) {
    if (!running() || !input_) return false;
    for (;;) {
        const ssize_t n = write(input_.get(), &command, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void DaemonChild::Signal(int signal_number) {
    if (running()) kill(pid_, signal_number);
}

std::vector<std::string> DaemonChild::ReadOutput() {
    std::vector<std::string> lines;
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = read(output_.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // nothing more waiting
        // At the end of the pipe, leftover text counts as a last line and the descriptor is
        // closed, so output_fd becomes invalid.
        if (n == 0) {
            if (!partial_line_.empty()) lines.push_back(partial_line_);
            partial_line_.clear();
            output_.reset();
            break;
        }
        partial_line_.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = partial_line_.find('\n')) != std::string::npos) {
            lines.push_back(partial_line_.substr(0, end));
            partial_line_.erase(0, end + 1);
        }
        // For example, 10000 bytes without a line feed give two 4096-byte lines, with 1808 bytes
        // left waiting.
        while (partial_line_.size() > kMaxLine) {
            lines.push_back(partial_line_.substr(0, kMaxLine));
            partial_line_.erase(0, kMaxLine);
        }
    }
    return lines;
}

bool DaemonChild::Reap(std::string& how, int& exit_status) {
    if (!running()) return false;
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so this is false until it has ended.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    // Closing the input on reap makes every later SendCommand return false.
    input_.reset();
    if (WIFEXITED(status)) {
        exit_status = WEXITSTATUS(status);
        how = "sync-daemon exited with status " + std::to_string(exit_status);
    } else {
        const int signal_number = WTERMSIG(status);
        // For example, SIGTERM (15) gives 143.
        exit_status = kSignalExitBase + signal_number;
        how = "sync-daemon was killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) +
              ")";
    }
    return true;
}
