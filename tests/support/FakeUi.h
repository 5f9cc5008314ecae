// A stand-in for the desktop UI: listens on a free loopback port (give it
// to the daemon as "ui_port"), accepts every connection the daemon makes
// (one per start) and records what it is told.
#pragma once

#include "SocketPeer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeUi {
public:
    struct FileEvent {
        int32_t type = 0;
        std::string path;
        // 0, or the error code that keeps the path from syncing.
        int32_t code = 0;
    };

    FakeUi();
    ~FakeUi();
    FakeUi(const FakeUi&) = delete;
    FakeUi& operator=(const FakeUi&) = delete;

    int port() const { return listener_.port(); }

    std::vector<std::string> Sessions() const;
    // Status reports (10 syncing, 11 up to date) in order.
    std::vector<int> Statuses() const;
    // Error reports (0 clears) in order.
    std::vector<int> Errors() const;
    std::vector<FileEvent> FileEvents() const;
    // Whether a file event of |type| for |path| arrived, waiting up to
    // |timeout_ms| for it.
    bool WaitForFileEvent(int32_t type, const std::string& path, int timeout_ms = 10000) const;

private:
    void Serve();
    // Parses whole messages from the front of |bytes|, leaving a partial one.
    void Consume(std::string& bytes);

    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> sessions_;
    std::vector<int> statuses_;
    std::vector<int> errors_;
    std::vector<FileEvent> file_events_;
    std::thread thread_;
};
