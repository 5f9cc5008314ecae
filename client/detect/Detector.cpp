/*
 * Connects to the event daemon's stream socket, registers the watch folder and feeds what it reads
 * through EventStream into the translator and on to the sink. Once registered the socket is
 * non-blocking, and an eventfd lets Stop and Pause cut a wait short. A lost connection or a folder
 * that went away clears the socket; the loop then reconnects with a doubling pause and asks for a
 * rescan after each new registration. SetWatch must run before the task starts.
 */
#include "Detector.h"

#include "Logger.h"
#include "SystemError.h"
#include "TaskManager.h"
#include "WatchFolderGuard.h"
#include "WorkingDirectory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#define LOG_COMPONENT "detector_debug"
#define LOG_UNIT "detector-bsd"

namespace {

// One whole send per field: a short one is a failure.
bool SendAll(int socket, const void* data, size_t length) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails instead.
    return send(socket, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

Detector::Detector(TaskManager* manager, const DetectorSettings& settings)
    : Detector(manager, std::make_unique<TaskManagerEventSink>(*manager), nullptr, settings) {}

Detector::Detector(LocalEventSink& sink, const DetectorSettings& settings)
    : Detector(nullptr, nullptr, &sink, settings) {}

Detector::Detector(TaskManager* manager, std::unique_ptr<LocalEventSink> owned_sink, LocalEventSink* borrowed_sink,
                   const DetectorSettings& settings)
    : Task(manager, nullptr),
      owned_sink_(std::move(owned_sink)),
      sink_(borrowed_sink != nullptr ? *borrowed_sink : *owned_sink_),
      socket_path_(settings.socket_path),
      retry_max_(std::max(settings.retry_max, kMinRetry)),
      translator_(sink_),
      stream_(translator_),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      retry_delay_(std::min(kFirstRetry, retry_max_)) {
    LOG_DEBUG("Detector<%p> constructed\n", static_cast<void*>(this));
}

Detector::~Detector() {
    // The loop uses the members below: it ends before they go.
    Stop();
    LOG_DEBUG("Detector<%p> destructed\n", static_cast<void*>(this));
}

int Detector::Pause() {
    // Wakes the loop so the pause is seen now rather than after up to kSelectTimeoutMs.
    Task::Pause();
    Wake();
    return 0;
}

int Detector::Stop() {
    // Stopped before the wake-up, so the loop sees it when it wakes.
    SetState(TASK_STOPPED);
    Wake();
    return Task::Stop();
}

void Detector::Wake() {
    const uint64_t one = 1;
    // The eventfd is non-blocking: EAGAIN means its counter is full, so a wake-up is already
    // pending.
    if (wake_ && write(wake_.get(), &one, sizeof(one)) < 0 && errno != EAGAIN) {
        LOG_WARNING("cannot wake the detector: %s\n", SystemErrorText(errno).c_str());
    }
}

// ---------------------------------------------------------------------------
// Registration

int Detector::SetWatch(const std::string& path) {
    target_ = path;
    if (Connect(path) == 0) return 0;
    // After this failure, later failed attempts log at debug level, not as errors.
    ++failures_;
    return -1;
}

int Detector::Connect(const std::string& path) {
    // A folder registered while it is away would be watched by nobody once
    // it is back.
    if (!WatchFolderGuard::Instance().Available()) return -1;
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // A cut path would name another socket.
    if (socket_path_.size() >= sizeof(address.sun_path)) {
        LOG_ERROR("socket path too long: %s\n", socket_path_.c_str());
        return -1;
    }
    memcpy(address.sun_path, socket_path_.data(), socket_path_.size());

    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        const int err = errno;
        LOG_ERROR("socket: %s (%d)\n", SystemErrorText(err).c_str(), err);
        return -1;
    }
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int err = errno;
        // A daemon that stays away would fill the log: once in a row is told.
        if (failures_ == 0) {
            LOG_ERROR("connect: %s (%d): no event daemon at %s; local changes are not seen\n",
                      SystemErrorText(err).c_str(), err, socket_path_.c_str());
        } else {
            LOG_DEBUG("connect: %s (%d): no event daemon at %s\n", SystemErrorText(err).c_str(), err,
                      socket_path_.c_str());
        }
        return -1;
    }
    // Registration runs before the socket is made non-blocking, so a send waits for room rather
    // than coming back short.
    if (Register(sock.get(), path.c_str()) != 0) {
        LOG_ERROR("SetWatch: fail to register client.\n");
        return -1;
    }
    const int flags = fcntl(sock.get(), F_GETFL);
    // Non-blocking reads let EventStream::ReadEvent drain the socket and stop at EAGAIN instead of
    // waiting inside read.
    if (flags < 0 || fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        LOG_ERROR("fcntl: %s (%d)\n", SystemErrorText(err).c_str(), err);
        return -1;
    }
    m_sock = std::move(sock);
    translator_.SetWatchPath(path);
    // Bytes of a record from an earlier connection are dropped so they are not joined to the new
    // stream.
    stream_.Reset();
    EnsureWorkingDirectory(path);
    LOG_NOTE("registered '%s' with the event daemon\n", path.c_str());
    return 0;
}

int Detector::Register(int socket, const char* path) {
    // Fields go in host byte order: a 32-bit pid, a 32-bit length, then the path bytes with no
    // terminating zero.
    const int32_t pid = getpid();
    if (!SendAll(socket, &pid, sizeof(pid))) {
        const int err = errno;
        LOG_ERROR("send(pid): %s (%d)\n", SystemErrorText(err).c_str(), err);
        return -1;
    }
    const uint32_t length = static_cast<uint32_t>(strlen(path));
    if (!SendAll(socket, &length, sizeof(length))) {
        const int err = errno;
        LOG_ERROR("send(len): %s (%d)\n", SystemErrorText(err).c_str(), err);
        return -1;
    }
    if (!SendAll(socket, path, length)) {
        const int err = errno;
        LOG_ERROR("send(path): %s (%d)\n", SystemErrorText(err).c_str(), err);
        return -1;
    }
    return 0;
}

void Detector::Disconnect() {
    m_sock.reset();
    translator_.SetWatchPath(std::string());
    stream_.Reset();
}

void Detector::Reconnect() {
    // While the folder is away the pause is left as it is, and the folder is checked every
    // kFolderPollMs.
    if (!WatchFolderGuard::Instance().Available()) {
        IdleMs(kFolderPollMs);
        return;
    }
    IdleMs(static_cast<int>(retry_delay_.count()));
    if (GetState() != TASK_RUNNING) return;
    if (Connect(target_) != 0) {
        ++failures_;
        // With a retry_max of 2000 the waits before each attempt run 250, 500, 1000, 2000, and
        // then 2000 each time after that.
        retry_delay_ = std::min(retry_delay_ * 2, retry_max_);
        LOG_DEBUG("the event daemon cannot be reached; next attempt in %lld ms\n",
                 static_cast<long long>(retry_delay_.count()));
        return;
    }
    // A success restores the first pause and clears the count, so the first failure of the next
    // outage is logged as an error again.
    retry_delay_ = std::min(kFirstRetry, retry_max_);
    failures_ = 0;
    // What changed while nobody listened is found by a rescan.
    LOG_NOTE("rescanning the watch folder for the changes made while the event daemon was away\n");
    sink_.IssueRescan(false);
}

// ---------------------------------------------------------------------------
// The loop

void Detector::DoTask() {
    if (target_.empty()) {
        LOG_ERROR("watch is not ready\n");
        return;
    }
    if (!stream_.Allocate()) {
        const int err = errno;
        LOG_ERROR("malloc: %s (%d)\n", SystemErrorText(err).c_str(), err);
        return;
    }
    LOG_DEBUG("Detector<%p> start working\n", static_cast<void*>(this));
    for (;;) {
        const State state = GetState();
        if (state == TASK_STOPPED) break;
        if (state == TASK_PAUSED) {
            Idle(1);
            continue;
        }
        if (!m_sock) {
            Reconnect();
            continue;
        }
        // A wake-up, a timeout or an interrupted poll all come back here, so the state is read
        // again before any read.
        if (WaitReadable() != Readiness::kReadable) continue;
        LOG_DEBUG("reading events\n");
        // Non-zero means either a closed peer or a read error; in both cases the connection is
        // dropped and the next turn reconnects.
        if (stream_.ReadEvent(m_sock.get()) != 0) {
            LOG_ERROR("event daemon is dead\n");
            Disconnect();
            continue;
        }
        LOG_DEBUG("processing events\n");
        stream_.ProcessEvent();
        if (translator_.TakeWatchGone()) {
            // The event daemon stopped watching it; registered again once
            // it is back, and a rescan then finds what changed meanwhile.
            LOG_NOTE("the watch folder went away; waiting for it to come back\n");
            Disconnect();
        }
    }
    stream_.Release();
    Disconnect();
    LOG_DEBUG("Detector<%p> stop working\n", static_cast<void*>(this));
}

Detector::Readiness Detector::WaitReadable() {
    pollfd fds[2] = {{m_sock.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = poll(fds, 2, kSelectTimeoutMs);
    if (n < 0) {
        if (errno != EINTR) LOG_ERROR("select: %s\n", SystemErrorText(errno).c_str());
        return Readiness::kNothing;
    }
    // The wake-up is checked first: even when records are waiting, the loop goes back to read the
    // state, and poll reports those records again on the next turn.
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        // One read sets the eventfd counter back to zero, so it clears any number of wake-ups.
        if (read(wake_.get(), &count, sizeof(count)) < 0 && errno != EAGAIN) {
            LOG_WARNING("cannot clear the detector's wake-up: %s\n", SystemErrorText(errno).c_str());
        }
        return Readiness::kNothing;
    }
    if (n == 0 || fds[0].revents == 0) {
        LOG_DEBUG("select: n = %d\n", n);
        return Readiness::kNothing;
    }
    return Readiness::kReadable;
}
