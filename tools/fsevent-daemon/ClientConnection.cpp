/*
 * Serves one daemon client over a non-blocking socket: first its registration is read, then
 * records are queued and written. OnReadable gathers bytes into in_ until Register finds a whole
 * header (pid, then path length) and the path. Register checks that the path names an existing
 * directory and keeps both the resolved path and the path as given. Send queues a record in out_
 * and calls Flush, which passes up to 64 records to sendmsg; Consume then removes the sent bytes,
 * keeping front_sent_ and pending_ in step. A record that would push pending_ past max_pending_
 * triggers Overflow, and a failed send sets broken_, which stops all writing.
 */
#include "ClientConnection.h"

#include "KfsEvent.h"
#include "Logger.h"
#include "SystemError.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#define LOG_COMPONENT "fsevent_daemon_debug"
#define LOG_UNIT "fsevent-daemon"

namespace {

constexpr size_t kRegistrationHeader = 8;
constexpr size_t kReadChunk = 4096;
constexpr int32_t kUnknownPid = 0;
// Records handed to the kernel in one call.
constexpr int kMaxPiecesPerWrite = 64;

}  // namespace

ClientConnection::ClientConnection(UniqueFd fd, int id, size_t max_pending)
    : fd_(std::move(fd)), id_(id), max_pending_(max_pending) {}

ClientConnection::ReadOutcome ClientConnection::OnReadable() {
    char buffer[kReadChunk];
    // The socket is drained until it would block, which gives kWaiting; zero bytes or a hard error
    // gives kClosed.
    for (;;) {
        const ssize_t count = recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kWaiting;
        if (count <= 0) return ReadOutcome::kClosed;
        // After the registration the client has nothing to say.
        if (registered_) continue;
        in_.append(buffer, static_cast<size_t>(count));
        // kRegistered or kClosed is returned at once; kWaiting means the registration is still
        // incomplete, so the loop reads more.
        const ReadOutcome outcome = Register();
        if (outcome != ReadOutcome::kWaiting) return outcome;
    }
}

ClientConnection::ReadOutcome ClientConnection::Register() {
    if (in_.size() < kRegistrationHeader) return ReadOutcome::kWaiting;
    int32_t pid = 0;
    uint32_t length = 0;
    // The header holds a host-order int32 pid and then a uint32 length, copied out with memcpy
    // because in_ need not be aligned; a length of 12 needs 20 buffered bytes.
    memcpy(&pid, in_.data(), sizeof(pid));
    memcpy(&length, in_.data() + sizeof(pid), sizeof(length));
    if (length == 0 || length > kMaxPathLength) {
        LOG_WARNING("client %d (pid %d): refusing a registration path of %u bytes\n", id_, pid, length);
        return ReadOutcome::kClosed;
    }
    if (in_.size() < kRegistrationHeader + length) return ReadOutcome::kWaiting;
    const std::string folder = in_.substr(kRegistrationHeader, length);
    // folder[0] is safe because length is at least 1, and a NUL inside the path would silently
    // shorten c_str() for realpath.
    if (folder[0] != '/' || folder.find('\0') != std::string::npos) {
        LOG_WARNING("client %d (pid %d): the folder to watch must be an absolute path\n", id_, pid);
        return ReadOutcome::kClosed;
    }
    char real[PATH_MAX];
    struct stat st;
    // realpath resolves links and dot segments, and stat of the result must show a directory;
    // tree_ keeps the resolved root along with the path the client sent.
    if (realpath(folder.c_str(), real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_WARNING("client %d (pid %d): cannot watch '%s': not a folder\n", id_, pid, folder.c_str());
        return ReadOutcome::kClosed;
    }
    tree_.root = real;
    tree_.folder = folder;
    registered_ = true;
    // Any bytes after the path are discarded with the buffer.
    in_.clear();
    LOG_INFO("client %d (pid %d) registers '%s'\n", id_, pid, folder.c_str());
    return ReadOutcome::kRegistered;
}

void ClientConnection::Send(const std::string& record) {
    // While dropping_ is set, new records are skipped, because the client will rescan anyway.
    if (broken_ || dropping_) return;
    // With max_pending_ 1000 and 900 bytes pending, a 200-byte record overflows.
    if (pending_ + record.size() > max_pending_) {
        Overflow();
        return;
    }
    out_.push_back(record);
    pending_ += record.size();
    Flush();
}

void ClientConnection::Overflow() {
    LOG_WARNING("client %d reads too slowly; its queued events are dropped and it rescans\n", id_);
    // A record begun on the socket is finished, or the stream would break.
    const size_t keep = front_sent_ > 0 ? 1 : 0;
    out_.resize(keep);
    pending_ = keep ? out_.front().size() - front_sent_ : 0;
    out_.push_back(KfsRecordWriter(FSE_EVENTS_DROPPED, kUnknownPid).Finish());
    pending_ += out_.back().size();
    dropping_ = true;
    Flush();
}

bool ClientConnection::Flush() {
    while (!broken_ && pending_ > 0) {
        iovec pieces[kMaxPiecesPerWrite];
        int count = 0;
        for (auto it = out_.begin(); it != out_.end() && count < kMaxPiecesPerWrite; ++it, ++count) {
            // Only the first piece skips bytes already sent.
            const size_t skip = count == 0 ? front_sent_ : 0;
            pieces[count].iov_base = const_cast<char*>(it->data() + skip);
            pieces[count].iov_len = it->size() - skip;
        }
        msghdr message = {};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        const ssize_t sent = sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // Anything unsent stays queued; WantsWrite stays true, so the caller waits until the
        // socket can be written again.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent <= 0) {
            LOG_NOTE("client %d: %s\n", id_, SystemErrorText(errno).c_str());
            broken_ = true;
            break;
        }
        Consume(static_cast<size_t>(sent));
    }
    return !broken_;
}

void ClientConnection::Consume(size_t count) {
    pending_ -= count;
    // With count 150, a front record with 100 left and a next record of 80, the front is popped
    // and front_sent_ ends at 50.
    while (count > 0) {
        const size_t left = out_.front().size() - front_sent_;
        if (count < left) {
            front_sent_ += count;
            return;
        }
        count -= left;
        front_sent_ = 0;
        out_.pop_front();
        // The dropped-events record was the last one queued.
        if (out_.empty()) dropping_ = false;
    }
}
