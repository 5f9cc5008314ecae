/*
 * All state is static and shared under log_lock. Initialize loads per-component thresholds and
 * picks the destination. LogMsg2 drops messages above max_threshold without taking the lock, then
 * checks the component's threshold and writes through WriteLocked; for a log file it counts bytes
 * until Rotate moves the file aside past kRotateBytes. A failed rotation falls back to standard
 * error and stops further rotation, and Destroy closes a log file and returns to standard output.
 */
#include "Logger.h"

#include "Config.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kTimeBufferSize = 512;
constexpr size_t kRotatedNameSize = 1024;
// The log may hold paths and file names of the user: keep it private.
constexpr mode_t kLogFileMode = 0600;

std::string RotatedName(const std::string& path, int index) {
    char name[kRotatedNameSize];
    int n = snprintf(name, sizeof(name), "%s_%d", path.c_str(), index);
    // An error or a truncated name gives "", which Rotate treats as a name to skip.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) return std::string();
    return name;
}

}  // namespace

std::map<std::string, int32_t, std::less<>> Logger::log_level;
Logger::Type Logger::log_type = Logger::TYPE_STDOUT;
FILE* Logger::log_fp = stderr;
std::string Logger::log_path;
int32_t Logger::log_size = -1;
int32_t Logger::rotate_cnt = 20;
std::mutex Logger::log_lock;
std::atomic<int32_t> Logger::max_threshold{Logger::kDefaultThreshold};

FILE* Logger::OpenLogFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "a");
    // When fdopen fails, the descriptor is still ours to close.
    if (!fp) close(fd);
    return fp;
}

int Logger::Initialize(Type type, const std::string& log_path_arg, const std::string& debug_path,
                       int rotate_count) {
    Config debug_switch;
    debug_switch.read(debug_path.empty() ? kDefaultDebugPath : debug_path.c_str());

    log_level.clear();
    log_level[kDefaultComponent] = kDefaultThreshold;
    for (const auto& entry : debug_switch.entries()) {
        log_level[entry.first] = Config::ParseInt(entry.second);
    }
    int32_t highest = kDefaultThreshold;
    // With the default of 4 and one component set to 7, max_threshold is 7, so DEBUG lines reach
    // the per-component check.
    for (const auto& entry : log_level) highest = std::max(highest, entry.second);
    max_threshold.store(highest, std::memory_order_relaxed);

    log_type = type;
    switch (type) {
    case TYPE_SYSLOG:
        log_fp = nullptr;
        log_path.clear();
        log_size = -1;
        return 0;
    case TYPE_STDOUT:
    case TYPE_STDERR:
        log_fp = type == TYPE_STDOUT ? stdout : stderr;
        log_path.clear();
        log_size = -1;
        return 0;
    case TYPE_FILE: {
        const std::string path = log_path_arg.empty() ? kDefaultLogPath : log_path_arg;
        FILE* fp = OpenLogFile(path);
        if (!fp) return -1;
        log_fp = fp;
        // Only bytes written from now on count toward rotation, even when the file already
        // existed.
        log_size = 0;
        log_path = path;
        rotate_cnt = rotate_count;
        return 0;
    }
    }
    return 0;
}

int Logger::ThresholdLocked(const char* component) {
    auto it = log_level.find(component ? component : "");
    // An unknown component gets kDefaultThreshold, not the value stored under kDefaultComponent.
    return it == log_level.end() ? kDefaultThreshold : it->second;
}

int Logger::ThresholdOf(const char* component) {
    std::lock_guard<std::mutex> guard(log_lock);
    return ThresholdLocked(component);
}

int Logger::WriteLocked(const char* format, va_list args) {
    if (log_type == TYPE_SYSLOG) {
        // Every level goes to syslog at LOG_ERR, without a timestamp of ours.
        vsyslog(LOG_ERR, format, args);
        return 0;
    }
    if (log_type == TYPE_STDOUT || log_type == TYPE_STDERR || log_type == TYPE_FILE) {
        char stamp[kTimeBufferSize];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S ", &local) == 0) stamp[0] = '\0';
        int head = fprintf(log_fp, "%s", stamp);
        int body = vfprintf(log_fp, format, args);
        fflush(log_fp);
        // The returned count is what LogMsg2 adds to log_size.
        if (head < 0 || body < 0) return -1;
        return head + body;
    }
    vfprintf(stderr, format, args);
    return 0;
}

void Logger::LogMsg2(Level level, const char* component, const char* format, va_list args) {
    // Lower levels are more severe: a DEBUG (7) message with every threshold at 4 stops here.
    if (level > max_threshold.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(log_lock);
    // Syslog needs no stream; the other types write nothing without one.
    if (log_type != TYPE_SYSLOG && !log_fp) return;
    if (level > ThresholdLocked(component)) return;

    int count = WriteLocked(format, args);
    if (log_type != TYPE_FILE || log_size < 0 || count < 0) return;
    // Summed in 64 bits so a huge message cannot wrap the counter.
    if (static_cast<int64_t>(log_size) + count > kRotateBytes) {
        // After a failed rotation the fallback stream is never rotated.
        log_size = Rotate() == 0 ? 0 : -1;
    } else {
        // With 1048000 bytes so far, a 500-byte line brings the count to 1048500; a 1000-byte line
        // would have rotated.
        log_size += count;
    }
}

void Logger::LogMsg(Level level, const char* component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMsg2(level, component, format, args);
    va_end(args);
}

int Logger::Rotate() {
    const int count = rotate_cnt;
    // Numbered files move up starting from the highest index, so each one is renamed before its
    // own slot is taken.
    for (int i = count - 2; i >= 0; --i) {
        std::string from = RotatedName(log_path, i);
        std::string to = RotatedName(log_path, i + 1);
        if (!from.empty() && !to.empty()) rename(from.c_str(), to.c_str());
    }
    std::string oldest = RotatedName(log_path, count - 1);
    if (count >= 1 && !oldest.empty()) unlink(oldest.c_str());

    // The stream is closed before the file is renamed to _0 and a fresh file is opened at the same
    // path.
    fclose(log_fp);
    log_fp = nullptr;

    std::string first = RotatedName(log_path, 0);
    FILE* fp = nullptr;
    if (!first.empty() && rename(log_path.c_str(), first.c_str()) == 0) fp = OpenLogFile(log_path);
    if (fp) {
        log_fp = fp;
        return 0;
    }
    // Keep logging somewhere visible rather than going silent for the run.
    int err = errno;
    log_fp = stderr;
    fprintf(stderr, "log rotation of %s failed (%s); logging to standard error\n", log_path.c_str(),
            strerror(err));
    return -1;
}

void Logger::Destroy() {
    if (log_type != TYPE_FILE) return;
    // stderr may be the fallback from a failed rotation, so it is not closed.
    if (log_fp && log_fp != stderr) fclose(log_fp);
    log_fp = stdout;
    log_type = TYPE_STDOUT;
    log_size = -1;
    log_path.clear();
}

extern "C" void LogMSG_c(int level, const char* component, const char* format, va_list args) {
    // The level arrives unchecked as an int; any value above max_threshold is simply dropped.
    Logger::LogMsg2(static_cast<Logger::Level>(level), component ? component : "", format, args);
}
