/*
 * Runs sync-daemon, or another program, as a child process for tests, and prepares the folders and
 * client.conf it reads. DaemonLayout writes everything into a TestDir before any process starts;
 * its conf() path is then handed to a DaemonProcess, which forks and execs with a pipe as the
 * child's standard input. Tests push bytes with Send, end input with CloseInput, signal the child,
 * and wait on its log with WaitForText or on its exit with WaitExit. The reaped_ flag, set by
 * WaitExit and Running, stops the destructor from killing and waiting on a child already
 * collected.
 */
#include "DaemonProcess.h"

#include "WaitScale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// Step for both wait loops: a scaled timeout of 100 ms gives checks at 0, 20, 40, 60, 80 and 100
// ms, six in all.
constexpr int kPollMs = 20;

const char kDemoFilter[] =
    "[Version]\nmajor = 1\nminor = 1\n"
    "[File]\nblack_ext = \"tmp\"\n";

}  // namespace

DaemonLayout::DaemonLayout(const std::string& extra_conf, const std::string& debug_switch) {
    for (const char* sub : {"watch", "app/db", "app/conf", "app/log"}) {
        std::filesystem::create_directories(dir_ / sub);
    }
    WriteFileText(filter(), kDemoFilter);
    WriteFileText(dir_ / "app/log/syncfolder_c.debug", debug_switch);
    // Nothing listens on this UI port or event daemon socket unless a test
    // does.
    WriteFileText(conf(), "user=tester\nsession=S-test\nserver=127.0.0.1\nport=1\nui_port=1\n"
                          "watch=\"" + watch() + "\"\ndb_loc=\"" + db() + "\"\n"
                          "fsevent_socket=\"" + (dir_ / "fsevent.sock") + "\"\n" + extra_conf);
}

// With /dev/null as output, Spawn leaves standard error as the test's own, so the daemon's errors
// show in the test output.
DaemonProcess::DaemonProcess(const std::string& conf_path, const std::vector<std::string>& environment) {
    Spawn({SYNC_DAEMON_PATH, conf_path}, "/dev/null", environment);
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& argv, const std::string& output_path) {
    Spawn(argv, output_path);
}

void DaemonProcess::Spawn(const std::vector<std::string>& argv, const std::string& output_path,
                          const std::vector<std::string>& environment) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> env;
    // Extra entries come after the inherited ones, so a name the test already has appears twice in
    // the child's environment.
    for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
    for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 copy on STDIN_FILENO
    // lacks that flag, so only standard input survives the exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        int out_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out_fd, STDOUT_FILENO);
        if (output_path != "/dev/null") dup2(out_fd, STDERR_FILENO);
        execve(args[0], args.data(), env.data());
        // Reached only if execve fails; the status 127 then comes back from WaitExit.
        _exit(127);
    }
    // The parent keeps only the write end, so once CloseInput or destruction closes it, the child
    // reads end of file.
    close(pipe_fds[0]);
    input_.reset(pipe_fds[1]);
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void DaemonProcess::Send(const std::string& bytes) {
    ASSERT_EQ(write(input_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void DaemonProcess::CloseInput() { input_.reset(); }

void DaemonProcess::Signal(int signal_number) { kill(pid_, signal_number); }

int DaemonProcess::WaitExit(int timeout_ms) {
    timeout_ms = ScaledWaitMs(timeout_ms);
    for (int waited = 0; waited <= timeout_ms; waited += kPollMs) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // A child killed by a signal is reaped here yet returns -1, the same as a timeout.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return -1;
}

bool DaemonProcess::Running() {
    if (pid_ <= 0 || reaped_) return false;
    // Any result other than pid_, such as 0 while it still runs, counts as running.
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    reaped_ = true;
    return false;
}

bool WaitForText(const std::string& file, const std::string& text, int timeout_ms) {
    timeout_ms = ScaledWaitMs(timeout_ms);
    for (int waited = 0; waited <= timeout_ms; waited += kPollMs) {
        // The whole file is read again on each poll, so text written before the call matches at
        // once.
        if (ReadFileText(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}
