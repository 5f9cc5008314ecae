/*
 * Resolves the user's home and XDG folders from the environment, accepting a variable only when it
 * holds an absolute path, and builds the default paths of sync-ui setup from them. HomeDir falls
 * back from $HOME to the password entry of the current user and finally to "/".
 */
#include "UserDirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Appended after ConfigHome or DataHome, so with XDG_CONFIG_HOME unset the default configuration
// is ~/.config/syncfolder/client.conf.
constexpr const char* kAppFolder = "/syncfolder";

// An environment variable that names an absolute path, or empty.
std::string AbsoluteFromEnv(const char* name) {
    const char* value = getenv(name);
    // A relative value such as "conf" counts as unset, so callers fall back to their defaults.
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

std::string HomeDir() {
    const std::string home = AbsoluteFromEnv("HOME");
    if (!home.empty()) return home;
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

std::string ConfigHome() {
    const std::string dir = AbsoluteFromEnv("XDG_CONFIG_HOME");
    return dir.empty() ? HomeDir() + "/.config" : dir;
}

std::string DataHome() {
    const std::string dir = AbsoluteFromEnv("XDG_DATA_HOME");
    return dir.empty() ? HomeDir() + "/.local/share" : dir;
}

std::string RuntimeDir() { return AbsoluteFromEnv("XDG_RUNTIME_DIR"); }

std::string ExpandHome(const std::string& path) {
    if (path == "~") return HomeDir();
    // Only a leading "~/" is expanded: "~/Sync" becomes HomeDir() + "/Sync", while "~user/x" and
    // "a/~/b" stay unchanged.
    if (path.compare(0, 2, "~/") == 0) return HomeDir() + path.substr(1);
    return path;
}

std::string DefaultConfPath() { return ConfigHome() + kAppFolder + "/client.conf"; }

std::string DefaultWatchFolder() { return HomeDir() + "/Sync"; }

std::string DefaultDbFolder() { return DataHome() + kAppFolder + "/db"; }
