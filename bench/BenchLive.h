// sync-test-server, fsevent-daemon and sync-daemon running on one bench
// folder, as a user runs them, and the server's request log read back to
// tell when a file written in the watch folder reached the share.
#pragma once

#include "BenchSupport.h"

#include <cstdint>
#include <set>
#include <string>

// Follows the server's request log: the paths whose upload it answered 1.
class CommitWatcher {
public:
    explicit CommitWatcher(std::string path) : path_(std::move(path)) {}

    // Reads what was appended since the last call.
    void Poll();
    bool Committed(const std::string& path) const { return committed_.count(path) != 0; }
    size_t count() const { return committed_.size(); }
    // Polls until |path| is committed; false past the time-out.
    bool WaitFor(const std::string& path, double timeout_seconds);

private:
    void Take(const std::string& line);

    std::string path_;
    uint64_t offset_ = 0;
    std::string partial_;
    std::set<std::string> committed_;
};

// The three programs on one bench folder.
struct LiveSetup {
    BenchDir dir;
    BenchServer server;
    BenchProcess events;
    BenchProcess daemon;
    std::string watch;
    std::string request_log;
    std::string daemon_log;

    bool Start();
    void Stop();
};

// The content of small file |index|: |size| bytes naming it.
bool WriteSmall(const std::string& path, uint64_t index, size_t size);
// Repeats a first file until it is committed: the daemon, its detector and
// the event daemon are all in place.
bool WaitLive(LiveSetup& live, CommitWatcher& commits, size_t file_size);
// Lines of the daemon's log that tell of a rescan (events lost).
int RescanLines(const std::string& log_path);
