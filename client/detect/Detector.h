// The task that learns of local changes. It does not watch the file system
// itself: it registers the watch folder with the event daemon over a local
// stream socket and reads the daemon's records, which the translator turns
// into local events for the task manager.
//
// When the daemon is not there, or goes away, the detector keeps trying to
// reach it with a growing pause, and once registered again asks for a
// rescan of the folder: the changes made meanwhile are found that way.
#pragma once

#include "EventStream.h"
#include "EventTranslator.h"
#include "LocalEventSink.h"
#include "Task.h"
#include "UniqueFd.h"

#include <chrono>
#include <memory>
#include <string>

struct DetectorSettings {
    // The event daemon's socket.
    std::string socket_path;
    // The longest pause between two attempts to reach the daemon.
    std::chrono::milliseconds retry_max{0};
};

class Detector : public Task {
public:
    // The first pause after a failed attempt; it doubles up to retry_max.
    static constexpr std::chrono::milliseconds kFirstRetry{250};
    // Below this a missing daemon would be asked for in a tight loop.
    static constexpr std::chrono::milliseconds kMinRetry{10};
    // How long one wait for records lasts before the state is read again.
    static constexpr int kSelectTimeoutMs = 1000;
    // How often a watch folder that went away is looked for.
    static constexpr int kFolderPollMs = 1000;

    Detector(TaskManager* manager, const DetectorSettings& settings);
    // Delivers to `sink` instead of a task manager.
    Detector(LocalEventSink& sink, const DetectorSettings& settings);
    ~Detector() override;

    // Remembers the folder, connects and registers it. -1 when the daemon
    // cannot be reached now, or the folder is not there; the task then keeps
    // trying once it runs.
    int SetWatch(const std::string& path);
    // The registration message: process id, path length, path bytes.
    static int Register(int socket, const char* path);

    int Pause() override;
    int Stop() override;

protected:
    void DoTask() override;

private:
    enum class Readiness { kReadable, kNothing };

    // Where both public constructors end: the sink is `borrowed_sink` when
    // given, else the owned one.
    Detector(TaskManager* manager, std::unique_ptr<LocalEventSink> owned_sink, LocalEventSink* borrowed_sink,
             const DetectorSettings& settings);

    int Connect(const std::string& path);
    void Disconnect();
    // One attempt to reach the daemon again.
    void Reconnect();
    Readiness WaitReadable();
    void Wake();

    std::unique_ptr<LocalEventSink> owned_sink_;
    LocalEventSink& sink_;
    const std::string socket_path_;
    const std::chrono::milliseconds retry_max_;
    // The folder to register; kept while the connection is down.
    std::string target_;
    UniqueFd m_sock;
    EventTranslator translator_;
    EventStream stream_;
    // Readable when Stop or Pause wants the loop's attention at once.
    UniqueFd wake_;
    std::chrono::milliseconds retry_delay_;
    // Failed attempts since the last registration.
    int failures_ = 0;
};
