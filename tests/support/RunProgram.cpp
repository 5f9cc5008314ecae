/*
 * Forks, then execs the program with its standard output sent to a close-on-exec pipe. The parent
 * reads that pipe until end of file and then reaps the child.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A child exits with this status when execvp fails, the same status a shell uses for a command it
// cannot run.
constexpr int kExecFailedStatus = 127;

void ChildExec(const std::string& path, const std::vector<std::string>& args, int out_fd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    execvp(path.c_str(), argv.data());
    // This is reached only if execvp failed. _exit skips the atexit handlers and stdio flushes
    // that the child inherited from the parent.
    _exit(kExecFailedStatus);
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args) {
    ProgramResult result;
    int pipe_fds[2];
    // On failure the result keeps exit_status -1 and empty output.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

    const pid_t pid = fork();
    if (pid == 0) ChildExec(path, args, pipe_fds[1]);
    // The parent must close its write end before reading, otherwise read would never see end of
    // file.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return result;
    }
    result.output = ReadAll(pipe_fds[0]);
    close(pipe_fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}
