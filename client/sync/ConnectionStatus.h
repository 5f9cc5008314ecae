// Whether a task that talks to the server holds a working connection. The
// task itself writes it; the task manager reads it from other threads
// before it shows a connection error.
#pragma once

#include <cstdint>
#include <mutex>

class ConnectionStatus {
public:
    enum ConnectionState : int32_t {
        // The last channel admission succeeded.
        STATE_CONNECTED = 0,
        // Connection failures have lasted the grace time and were reported.
        STATE_DISCONNECTED = 1,
        // Nothing to do, or waiting for others.
        STATE_IDLE = 2,
    };

    void Set(ConnectionState state) {
        std::lock_guard<std::mutex> guard(mutex_);
        state_ = state;
    }
    ConnectionState Get() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return state_;
    }
    bool IsConnected() const { return Get() == STATE_CONNECTED; }

private:
    mutable std::mutex mutex_;
    ConnectionState state_ = STATE_IDLE;
};
