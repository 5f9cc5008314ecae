/*
 * Reads the sync settings from the config entries. Each key whose value is not empty is parsed as
 * a decimal within its own range and stored. A malformed or out-of-range value leaves the setting
 * unchanged and adds a message to |rejected|. Missing or empty keys keep the values the settings
 * already had.
 */
#include "SyncSettings.h"

#include "Config.h"

#include <cerrno>
#include <cstdlib>

namespace {

// One day: in milliseconds for the waits, in seconds for the timeouts.
constexpr long kMaxWaitMs = 24L * 3600 * 1000;
constexpr long kMaxChannelTimeout = 24L * 3600;
constexpr long kMaxAttempts = 1000000;

// A decimal number in [low, high], nothing else on the line.
bool ParseBounded(const std::string& text, long low, long high, long& value) {
    // Digits only: strtol alone would accept a sign, leading spaces or trailing text, as in "-5"
    // or "10ms".
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long parsed = strtol(text.c_str(), nullptr, 10);
    // errno catches values beyond long, so a 30-digit value is rejected instead of being clamped.
    if (errno != 0 || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

template <typename T>
void Take(Config& config, const char* key, long low, long high, T& setting, std::vector<std::string>& rejected) {
    const auto found = config.entries().find(key);
    if (found == config.entries().end() || found->second.empty()) return;
    long value = 0;
    if (!ParseBounded(found->second, low, high, value)) {
        rejected.push_back(std::string(key) + " " + found->second + " is not a number from " + std::to_string(low) +
                           " to " + std::to_string(high));
        return;
    }
    setting = static_cast<T>(value);
}

}  // namespace

void SyncSettings::Load(Config& config, std::vector<std::string>& rejected) {
    Take(config, "pull_interval_ms", 0, kMaxWaitMs, pull_interval_ms, rejected);
    Take(config, "retry_wait_ms", 0, kMaxWaitMs, retry_wait_ms, rejected);
    Take(config, "long_retry_wait_ms", 0, kMaxWaitMs, long_retry_wait_ms, rejected);
    Take(config, "idle_poll_ms", 1, kMaxWaitMs, idle_poll_ms, rejected);
    Take(config, "disconnect_grace_ms", 0, kMaxWaitMs, disconnect_grace_ms, rejected);
    Take(config, "channel_timeout", 1, kMaxChannelTimeout, channel_timeout, rejected);
    Take(config, "upload_ack_timeout", 1, kMaxChannelTimeout, upload_ack_timeout, rejected);
    Take(config, "upload_apply_timeout", 1, kMaxChannelTimeout, upload_apply_timeout, rejected);
    Take(config, "max_event_attempts", 1, kMaxAttempts, max_event_attempts, rejected);
    Take(config, "excep_retry_ms", 1, kMaxWaitMs, excep_retry_ms, rejected);
}
