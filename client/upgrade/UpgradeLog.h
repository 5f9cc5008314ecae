// Where the migrator's messages go. The program sends them to the system
// log; tests hand in their own sink to see them.
#pragma once

#include <functional>
#include <string>

namespace upgrade {

class UpgradeLog {
public:
    using Sink = std::function<void(const std::string& message)>;

    explicit UpgradeLog(Sink sink) : sink_(std::move(sink)) {}

    // A sink that writes each message to the system log at the error
    // priority (openlog is the caller's business).
    static Sink SyslogSink();

    // Every message, notes included, goes out at the error priority.
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    Sink sink_;
};

}  // namespace upgrade
