/*
 * Forks a child that drops to an unprivileged user when it is root, runs the body, writes the
 * body's text into a pipe, and exits. The parent reads the pipe to end of file, then reaps the
 * child for its exit status. OpenToOthers prepares the folders the child will need to reach.
 */
#include "Unprivileged.h"

#include "FdIo.h"
#include "UniqueFd.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kFallbackNobody = 65534;
constexpr int kChildFailed = 127;
constexpr mode_t kOpenFolderBits = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// A non-root process keeps its user. Root switches to nobody's uid and gid, or to 65534 when there
// is no such user. Groups and gid must change before setuid, because after it the process can no
// longer change them. The final geteuid check confirms the switch took.
bool DropPrivileges() {
    if (geteuid() != 0) return true;
    uid_t uid = kFallbackNobody;
    gid_t gid = kFallbackNobody;
    if (const struct passwd* nobody = getpwnam("nobody")) {
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    // Reads until end of file. EINTR is retried, and any other error stops with what was read so
    // far.
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace

UnprivilegedResult RunUnprivileged(const std::function<std::string()>& body) {
    UnprivilegedResult result;
    int ends[2];
    if (pipe(ends) != 0) return result;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const pid_t child = fork();
    if (child < 0) return result;
    if (child == 0) {
        // Each side closes the end it does not use. If the parent kept its write end open, its
        // read would never see end of file.
        read_end.reset();
        if (!DropPrivileges()) _exit(kChildFailed);
        const std::string output = body();
        const bool written = WriteAll(write_end.get(), output);
        // Status 127 covers both a failed privilege drop and a failed write, while a body that
        // returns normally and whose output is fully written gives 0.
        _exit(written ? 0 : kChildFailed);
    }
    write_end.reset();
    result.output = ReadAll(read_end.get());
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Walks up from path, adding read and search for group and others while keeping existing mode
// bits. With base "/tmp/t" and path "/tmp/t/a/b", it changes /tmp/t/a/b, /tmp/t/a and /tmp/t, then
// stops once the path is no longer than base.
void OpenToOthers(const std::string& base, const std::string& path) {
    std::string current = path;
    for (;;) {
        struct stat st;
        if (stat(current.c_str(), &st) == 0) chmod(current.c_str(), (st.st_mode & 07777) | kOpenFolderBits);
        if (current.size() <= base.size()) break;
        const size_t slash = current.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        current.resize(slash);
    }
}
