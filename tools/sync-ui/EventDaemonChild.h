// The event daemon sync-ui runs for sync-daemon when no running one serves
// the configured socket: fsevent-daemon on a socket of the user's own, its
// log in a file, ended after sync-daemon (and by SIGTERM should sync-ui
// die without ending it).
#pragma once

#include <sys/types.h>

#include <string>

class EventDaemonChild {
public:
    static constexpr int kReadyWaitMs = 3000;
    static constexpr int kStopGraceMs = 3000;

    EventDaemonChild() = default;
    ~EventDaemonChild() { Stop(); }
    EventDaemonChild(const EventDaemonChild&) = delete;
    EventDaemonChild& operator=(const EventDaemonChild&) = delete;

    // Starts |program| on |socket| and waits until it serves the socket;
    // false with |error| set when it does not.
    bool Start(const std::string& program, const std::string& socket, const std::string& log_path,
               std::string& error);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True once it has ended, with how ("fsevent-daemon exited with status 1").
    bool Reap(std::string& how);
    // SIGTERM, then SIGKILL after the grace time.
    void Stop();

private:
    pid_t pid_ = -1;
};

// Whether something accepts connections on the unix socket |path|.
bool IsSocketServed(const std::string& path);
