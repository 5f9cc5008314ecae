// The one logging facility of the daemon and the migrator: a process-wide
// destination, per-component thresholds from the debug switch file and
// size-based rotation of the log file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class Logger {
public:
    enum Level : int32_t { CRIT = 2, ERROR = 3, WARNING = 4, NOTE = 5, INFO = 6, DEBUG = 7 };
    enum Type : int32_t { TYPE_SYSLOG = 0, TYPE_STDOUT = 1, TYPE_STDERR = 2, TYPE_FILE = 3 };

    static constexpr int kDefaultThreshold = 4;
    static constexpr int32_t kRotateBytes = 1048576;
    static constexpr const char* kDefaultDebugPath = "/opt/vantorel/etc/syncfolder.debug";
    static constexpr const char* kDefaultLogPath = "/var/log/vtrl/syncfolder.log";
    static constexpr const char* kDefaultComponent = "default_component";

    // Not thread-safe: call once before any other thread exists.
    static int Initialize(Type type, const std::string& log_path, const std::string& debug_path,
                          int rotate_cnt);
    static void LogMsg(Level level, const char* component, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogMsg2(Level level, const char* component, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    // Called only by the message path, with log_lock held.
    static int Rotate();
    // Not thread-safe: called last at shutdown.
    static void Destroy();

    // Threshold that applies to a component (for callers that want to skip
    // building an expensive message).
    static int ThresholdOf(const char* component);

private:
    static std::map<std::string, int32_t, std::less<>> log_level;
    static Type log_type;
    static FILE* log_fp;
    static std::string log_path;
    static int32_t log_size;
    static int32_t rotate_cnt;
    static std::mutex log_lock;
    // The highest threshold of any component: a message above it is
    // dropped without taking the lock (the channels' DEBUG lines come by
    // the thousand per second).
    static std::atomic<int32_t> max_threshold;

    static int ThresholdLocked(const char* component);
    static int WriteLocked(const char* format, va_list args);
    static FILE* OpenLogFile(const std::string& path);
};

// Plain-function form handed to outside libraries that log through us.
extern "C" void LogMSG_c(int level, const char* component, const char* format, va_list args);

// Call-site helpers. A source file defines LOG_COMPONENT (the threshold
// table key) and LOG_UNIT (its own unit name) before using them; the macro
// adds the "[LEVEL] unit(line): " prefix every message carries. LOG_UNIT
// may also be an expression yielding a C string: one implementation that
// serves two protocol generations names the generation it runs as.
#define SYNC_LOG_AT(level, tag, fmt, ...)                                                            \
    Logger::LogMsg(Logger::level, LOG_COMPONENT, "[" tag "] %s(%d): " fmt, static_cast<const char*>(LOG_UNIT), \
                   __LINE__, ##__VA_ARGS__)
#define LOG_CRIT(fmt, ...) SYNC_LOG_AT(CRIT, "CRIT", fmt, ##__VA_ARGS__)
#define LOG_ERROR(fmt, ...) SYNC_LOG_AT(ERROR, "ERROR", fmt, ##__VA_ARGS__)
#define LOG_WARNING(fmt, ...) SYNC_LOG_AT(WARNING, "WARNING", fmt, ##__VA_ARGS__)
#define LOG_NOTE(fmt, ...) SYNC_LOG_AT(NOTE, "NOTE", fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) SYNC_LOG_AT(INFO, "INFO", fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) SYNC_LOG_AT(DEBUG, "DEBUG", fmt, ##__VA_ARGS__)
