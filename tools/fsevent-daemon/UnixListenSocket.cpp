/*
 * Owns the daemon's listening Unix socket file. Open checks that the path fits, removes a socket
 * left by a daemon that no longer answers, then binds, sets the mode, notes the file's inode and
 * listens. Accept hands out non-blocking connections and refuses peers of another user. The
 * destructor removes the file only while its inode is still the one bound here.
 */
#include "UnixListenSocket.h"

#include "Logger.h"
#include "SystemError.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define LOG_COMPONENT "fsevent_daemon_debug"
#define LOG_UNIT "fsevent-daemon"

namespace {

constexpr mode_t kSocketMode = 0600;
// Only the owner may connect while the mode is being set.
constexpr mode_t kSocketUmask = 0177;
constexpr int kBacklog = 16;

bool MakeAddress(const std::string& path, sockaddr_un& address) {
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // sun_path must keep a terminating zero, so the path must be strictly shorter than it; the
    // memset already supplied that zero.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// A connect that succeeds means a live daemon is behind the file; a socket left behind refuses it,
// and this returns false.
bool SomeoneListens(const sockaddr_un& address) {
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

UnixListenSocket::~UnixListenSocket() {
    struct stat st;
    // If another process has replaced the file since Open, its inode differs and that file is left
    // alone.
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
}

bool UnixListenSocket::ClearStale(const std::string& path) {
    struct stat st;
    // A missing path needs no clearing; any other lstat failure stops Open.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        LOG_ERROR("'%s' exists and is not a socket\n", path.c_str());
        return false;
    }
    sockaddr_un address;
    // The result is not checked here because Open has already built this address from the same
    // path.
    MakeAddress(path, address);
    if (SomeoneListens(address)) {
        LOG_ERROR("another event daemon listens on '%s'\n", path.c_str());
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool UnixListenSocket::Open(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        LOG_ERROR("socket path '%s' is empty or too long\n", path.c_str());
        return false;
    }
    if (!ClearStale(path)) return false;
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
        LOG_ERROR("socket: %s\n", SystemErrorText(errno).c_str());
        return false;
    }
    // The tight umask makes the file come into being with owner-only bits, so there is no window
    // before chmod. bind's errno is saved before umask is restored.
    const mode_t saved = umask(kSocketUmask);
    const int bound = bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int bind_error = errno;
    umask(saved);
    if (bound != 0) {
        LOG_ERROR("bind '%s': %s\n", path.c_str(), SystemErrorText(bind_error).c_str());
        return false;
    }
    struct stat st;
    // The lstat records the inode of the file just made, for the destructor. On any failure the
    // file just bound is unlinked so it is not left behind.
    if (chmod(path.c_str(), kSocketMode) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd_.get(), kBacklog) != 0) {
        LOG_ERROR("listen '%s': %s\n", path.c_str(), SystemErrorText(errno).c_str());
        unlink(path.c_str());
        return false;
    }
    path_ = path;
    inode_ = st.st_ino;
    return true;
}

bool UnixListenSocket::Accept(UniqueFd& client) {
    client.reset(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
        // An interrupted or aborted accept returns true with `client` invalid, so the caller keeps
        // accepting. EAGAIN means the queue is empty and is not logged.
        if (errno == EINTR || errno == ECONNABORTED) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) LOG_ERROR("accept: %s\n", SystemErrorText(errno).c_str());
        return false;
    }
    ucred peer;
    socklen_t length = sizeof(peer);
    if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        LOG_WARNING("cannot tell who connected: %s\n", SystemErrorText(errno).c_str());
        client.reset();
    } else if (peer.uid != geteuid() && peer.uid != 0) {
        LOG_WARNING("refusing a client of user %u (pid %d)\n", static_cast<unsigned>(peer.uid),
                    static_cast<int>(peer.pid));
        client.reset();
    }
    return true;
}
