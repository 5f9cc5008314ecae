// A peer program for end-to-end tests that prints the port it listens on
// as its first line of standard output (sync-test-server, sync-relay).
// Its standard error stays the test's. Stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Runs |args| (the program first) and waits for its port; false (with
    // a test failure added) when it does not come up.
    bool Start(const std::vector<std::string>& args);
    // SIGTERM, then SIGKILL if it lingers; its exit status, or -1 when it
    // did not exit normally (or never ran).
    int Stop();
    // SIGKILL: gone at once, with nothing cleaned up (a crash).
    void Kill();

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago, for programs that cannot pick their
// own (tinyproxy).
int FreeLoopbackPort();
