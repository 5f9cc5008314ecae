/*
 * Reads the sync engine's settings from a Config's key=value entries, each checked against a fixed
 * range. ForEachSetting names every key once, with its bounds and the field it fills. Load passes
 * each one to Take, which either stores the parsed value or adds a message to |rejected|. Keys
 * runs the same list over a default SyncSettings to collect only the names.
 */
#include "SyncSettings.h"

#include "Config.h"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr long kMaxWaitMs = 24L * 3600 * 1000;
constexpr long kMaxChannelTimeout = 24L * 3600;
constexpr long kMaxAttempts = 1000000;
// Never fewer than the pool starts with.
constexpr long kLeastConnections = 4;
constexpr long kMostConnections = 256;

// A decimal number in [low, high], nothing else on the line.
bool ParseBounded(const std::string& text, long low, long high, long& value) {
    // Only digits pass, so "-5", "+5" and " 5" are all rejected. errno then catches a value too
    // long for a long, such as twenty nines, which strtol reports with ERANGE.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long parsed = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

template <typename T>
void Take(Config& config, const char* key, long low, long high, T& setting, std::vector<std::string>& rejected) {
    const auto found = config.entries().find(key);
    // A missing key or an empty value keeps the default and produces no message.
    if (found == config.entries().end() || found->second.empty()) return;
    long value = 0;
    if (!ParseBounded(found->second, low, high, value)) {
        // Example: "max_connections=2" gives "max_connections 2 is not a number from 4 to 256",
        // and the field keeps 64.
        rejected.push_back(std::string(key) + " " + found->second + " is not a number from " + std::to_string(low) +
                           " to " + std::to_string(high));
        return;
    }
    // Every range passed in fits the field's type (the largest is 86400000, inside int), so the
    // cast keeps the value unchanged.
    setting = static_cast<T>(value);
}

// Every setting with its key and range, once: what Load reads and what
// Keys names come from here.
template <typename Settings, typename Visit>
void ForEachSetting(Settings& settings, Visit&& visit) {
    visit("pull_interval_ms", 0, kMaxWaitMs, settings.pull_interval_ms);
    visit("retry_wait_ms", 0, kMaxWaitMs, settings.retry_wait_ms);
    visit("long_retry_wait_ms", 0, kMaxWaitMs, settings.long_retry_wait_ms);
    visit("idle_poll_ms", 1, kMaxWaitMs, settings.idle_poll_ms);
    visit("disconnect_grace_ms", 0, kMaxWaitMs, settings.disconnect_grace_ms);
    visit("channel_timeout", 1, kMaxChannelTimeout, settings.channel_timeout);
    visit("upload_ack_timeout", 1, kMaxChannelTimeout, settings.upload_ack_timeout);
    visit("upload_apply_timeout", 1, kMaxChannelTimeout, settings.upload_apply_timeout);
    visit("max_event_attempts", 1, kMaxAttempts, settings.max_event_attempts);
    visit("excep_retry_ms", 1, kMaxWaitMs, settings.excep_retry_ms);
    // This lower bound is kLeastConnections, so a smaller value is rejected rather than clamped.
    visit("max_connections", kLeastConnections, kMostConnections, settings.max_connections);
}

}  // namespace

void SyncSettings::Load(Config& config, std::vector<std::string>& rejected) {
    ForEachSetting(*this, [&](const char* key, long low, long high, auto& setting) {
        Take(config, key, low, high, setting, rejected);
    });
}

const std::vector<std::string>& SyncSettings::Keys() {
    // The vector is built on the first call only, and that initialisation of a function-local
    // static runs once even if several threads call at the same time.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        SyncSettings defaults;
        ForEachSetting(defaults, [&](const char* key, long, long, auto&) { names.emplace_back(key); });
        return names;
    }();
    return keys;
}
