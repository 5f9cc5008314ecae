/*
 * Runs fsevent-daemon as a forked child whose standard error goes to a log file, and talks to it
 * over its Unix socket. FseventDaemonProcess starts, stops and kills the child and searches its
 * log; Start counts the daemon as up only once a connect to its socket succeeds. FseventClient
 * registers a folder, then reads the socket into a byte buffer from which Next cuts one record at
 * a time; ReadUntil and Drain keep every record read in records_, and WaitWatching uses a probe
 * file to learn when the watch is live.
 */
#include "FseventDaemon.h"

#include "WaitScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kPollMs = 10;
constexpr int kExecFailedStatus = 127;
constexpr const char* kLogLevels = "fsevent_daemon_debug=6\n";
constexpr const char* kProbePrefix = "/.fsevent-probe-";

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so waits are never negative.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

UniqueFd ConnectUnix(const std::string& path) {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero byte, which the memset supplies.
    if (path.size() >= sizeof(address.sun_path)) return UniqueFd();
    memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed connect closes the socket, so the returned fd is invalid on any failure.
    if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fd.reset();
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// The process

FseventDaemonProcess::FseventDaemonProcess(std::vector<std::string> extra_args)
    : socket_path_(dir_ / "fsevent.sock"), extra_args_(std::move(extra_args)) {
    // The log level settings are written once, before any Start.
    WriteFileText(dir_ / "levels", kLogLevels);
}

FseventDaemonProcess::~FseventDaemonProcess() {
    if (pid_ > 0) Stop();
}

bool FseventDaemonProcess::Start() {
    // args owns the strings argv points into; both are built before fork, so the child only opens,
    // dup2s and execs.
    std::vector<std::string> args = {FSEVENT_DAEMON_PATH, "--socket", socket_path_, "--log-levels", dir_ / "levels"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string log_path = dir_ / "log";
    pid_ = fork();
    if (pid_ == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        // O_APPEND makes each restart add to the same log, so log() shows all runs.
        const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips atexit handlers and does not flush stdio
        // buffers copied from the parent.
        _exit(kExecFailedStatus);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ScaledWaitMs(kStartTimeoutMs));
    while (Clock::now() < deadline) {
        if (ConnectUnix(socket_path_)) return true;
        // A child that exited is reaped here and ends the wait at once rather than at the timeout.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    ADD_FAILURE() << "fsevent-daemon did not come up:\n" << log();
    // Kill also resets pid_, so Running is false after a failed start.
    Kill();
    return false;
}

int FseventDaemonProcess::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // Polls every 10 ms for the scaled stop timeout before falling back to SIGKILL.
    for (int waited = 0; waited < ScaledWaitMs(kStopTimeoutMs) && done == 0; waited += kPollMs) {
        done = waitpid(pid_, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (done == 0) {
        ADD_FAILURE() << "fsevent-daemon did not stop on SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Only a normal exit yields a status; death by a signal, including the SIGKILL fallback, gives
    // -1.
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void FseventDaemonProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string FseventDaemonProcess::log() const { return ReadFileText(dir_ / "log"); }

bool FseventDaemonProcess::WaitForLog(const std::string& text, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ScaledWaitMs(timeout_ms));
    do {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } while (Clock::now() < deadline);
    return false;
}

size_t FseventDaemonProcess::CountInLog(const std::string& text) const {
    const std::string all = log();
    size_t count = 0;
    // Searching from one past each hit counts overlaps: "aa" in "aaa" counts 2.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
}

// ---------------------------------------------------------------------------
// Records

std::string FsRecord::Text() const {
    // Kind 3 with the dropped flag and two paths gives "3+dropped /w/a -> /w/b".
    std::string text = std::to_string(kind());
    if (dropped()) text += "+dropped";
    if (!args.first_path.empty()) text += " " + args.first_path;
    if (!args.second_path.empty()) text += " -> " + args.second_path;
    return text;
}

// ---------------------------------------------------------------------------
// The client

bool FseventClient::Register(const std::string& socket_path, const std::string& folder) {
    fd_ = ConnectUnix(socket_path);
    if (!fd_) return false;
    folder_ = folder;
    // Message layout: 4-byte pid and 4-byte folder length, both in host byte order, then the
    // folder bytes with no terminator.
    const int32_t pid = getpid();
    const uint32_t length = static_cast<uint32_t>(folder.size());
    std::string message(reinterpret_cast<const char*>(&pid), sizeof(pid));
    message.append(reinterpret_cast<const char*>(&length), sizeof(length));
    message += folder;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a short send also
    // counts as failure.
    return send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

bool FseventClient::WaitWatching(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        // Each try uses a new probe name, so a late record from an earlier try cannot match.
        const std::string probe = folder_ + kProbePrefix + std::to_string(++probes_);
        WriteFileText(probe, "");
        // Each try waits only 200 ms for the creation record; the probe is removed either way.
        const bool seen = ReadUntil([&](const FsRecord& r) { return r.args.first_path == probe; }, 200);
        unlink(probe.c_str());
        if (seen) {
            // Reads on to the probe's delete record so it never reaches the test, then drops
            // everything read so far.
            ReadUntil([&](const FsRecord& r) { return r.kind() == FSE_DELETE && r.args.first_path == probe; },
                      MillisecondsLeft(deadline));
            records_.clear();
            return true;
        }
    }
    return false;
}

bool FseventClient::Fill(int timeout_ms) {
    pollfd entry = {fd_.get(), POLLIN, 0};
    // False on timeout, poll error, or a closed or failing socket.
    if (poll(&entry, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    const ssize_t count = recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
}

bool FseventClient::Next(FsRecord& record, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(buffer_.data());
        // A negative result fails the test, a positive one is the length of a whole record at the
        // buffer's front, and 0 means more bytes are needed.
        const int length = PrintEvent(data, buffer_.size());
        if (length < 0) {
            ADD_FAILURE() << "fsevent-daemon sent an invalid record";
            return false;
        }
        if (length > 0) {
            record = FsRecord();
            record.bytes = buffer_.substr(0, static_cast<size_t>(length));
            record.type = KfsLoad32(data);
            // The first two 32-bit fields are the type and the sending pid.
            record.pid = static_cast<int32_t>(KfsLoad32(data + kKfsInt32Size));
            EXPECT_EQ(ParseEventArguments(data, static_cast<size_t>(length), record.args), 0) << record.Text();
            buffer_.erase(0, static_cast<size_t>(length));
            return true;
        }
        // Waits only for the time left, so the whole call stays within timeout_ms.
        if (!Fill(MillisecondsLeft(deadline))) return false;
    }
}

bool FseventClient::ReadUntil(const std::function<bool(const FsRecord&)>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    FsRecord record;
    // Keeps every record read, including those before the match; false once Next times out or
    // fails.
    while (Next(record, MillisecondsLeft(deadline))) {
        records_.push_back(record);
        if (done(record)) return true;
    }
    return false;
}

void FseventClient::Drain(int quiet_ms) {
    // Ends at the first gap of quiet_ms with no record; the loop does not end while records keep
    // coming.
    FsRecord record;
    while (Next(record, quiet_ms)) records_.push_back(record);
}

std::vector<std::string> FseventClient::Texts() const {
    std::vector<std::string> texts;
    for (const FsRecord& record : records_) texts.push_back(record.Text());
    return texts;
}
