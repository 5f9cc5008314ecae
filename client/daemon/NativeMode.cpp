/*
 * Moves the daemon into the background when it runs without the UI. DetachNative forks and lets
 * the parent exit; the child starts a session, changes into the watch folder and records its pid
 * in a file named from the session id. PidFilePath gives an empty path for a session id it
 * rejects, and then no file is written.
 */
#include "NativeMode.h"

#include "Logger.h"
#include "SFSysInfo.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "client_debug"
#define LOG_UNIT "client"

namespace {

constexpr mode_t kPidFileMode = 0644;
// Files the daemon creates stay private to its user.
constexpr mode_t kNativeUmask = 077;
constexpr int kForkFailedStatus = 1;

}  // namespace

std::string PidFilePath(const std::string& pid_dir, const std::string& session) {
    // The session id comes from client.conf; it must not lead elsewhere.
    if (session.find('/') != std::string::npos || session.find("..") != std::string::npos) return {};
    return pid_dir + "/" + kPidFilePrefix + session + ".pid";
}

bool WritePidFile(const std::string& path, int pid) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPidFileMode));
    if (!fd) return false;
    // Set again because open applies the umask and leaves an existing file's mode alone: under the
    // 077 umask, 0644 would become 0600.
    if (fchmod(fd.get(), kPidFileMode) != 0) return false;
    const std::string text = std::to_string(pid) + "\n";
    return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void DetachNative(const SFSysInfo& config) {
    // Set before the fork so the child inherits it.
    umask(kNativeUmask);
    pid_t pid = fork();
    if (pid != 0) {
        if (pid < 0) {
            LOG_ERROR("fork: %s\n", strerror(errno));
            _exit(kForkFailedStatus);
        }
        // The child owns every open store now; skip our destructors.
        _exit(0);
    }
    setsid();
    // A failed chdir is only logged; the child carries on in the directory it had.
    if (chdir(config.FolderLocGet().c_str()) != 0) {
        LOG_ERROR("chdir %s: %s\n", config.FolderLocGet().c_str(), strerror(errno));
    }
    const std::string path = PidFilePath(config.PidDirGet(), config.SessionGet());
    if (path.empty()) {
        LOG_ERROR("session id '%s' cannot name a pid file; none written\n", config.SessionGet().c_str());
        return;
    }
    WritePidFile(path, getpid());
}
