/*
 * Runs the daemon as one poll loop over a signal descriptor, the listening socket, the inotify
 * descriptor and one entry per client, in that order. Each pass reads kernel events into the
 * mapper when they are ready and sends whatever the mapper has ready to every registered client.
 * It then serves the readable or writable clients, closes the ones that failed, and only then
 * accepts new connections. The watched roots are recomputed from the live clients whenever one
 * registers, loses its folder or closes, so the mapper follows the folders still wanted.
 */
#include "EventServer.h"

#include "Logger.h"
#include "SystemError.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#define LOG_COMPONENT "fsevent_daemon_debug"
#define LOG_UNIT "fsevent-daemon"

namespace {

// Converts the millisecond counts of the command line into the mapper's durations; the limit on
// watches passes as is.
InotifyMapper::Settings MapperSettings(const FseventOptions& options) {
    InotifyMapper::Settings settings;
    settings.pair_window = std::chrono::milliseconds(options.pair_window_ms);
    settings.modify_interval = std::chrono::milliseconds(options.modify_interval_ms);
    settings.max_watches = options.max_watches;
    return settings;
}

// The fixed entries of the poll set, before the clients.
enum PollSlot { kSignalSlot, kListenSlot, kInotifySlot, kFixedSlots };

}  // namespace

EventServer::EventServer(const FseventOptions& options)
    : options_(options), mapper_(MapperSettings(options)) {}

// Opens the signal descriptor first, then the mapper, then the listener; a failure skips the
// remaining steps and makes Run exit with status 1.
bool EventServer::Setup() {
    if (!signals_.Open({SIGTERM, SIGINT})) {
        LOG_ERROR("signalfd: %s\n", SystemErrorText(errno).c_str());
        return false;
    }
    return mapper_.Open() && listener_.Open(options_.socket_path);
}

int EventServer::Run() {
    if (!Setup()) return 1;
    LOG_NOTE("listening on '%s'\n", options_.socket_path.c_str());
    std::vector<pollfd> fds;
    for (;;) {
        // The poll set is rebuilt each pass, since clients come and go and each client's wish to
        // write can change between passes.
        fds.assign(kFixedSlots, pollfd{});
        fds[kSignalSlot] = {signals_.fd(), POLLIN, 0};
        fds[kListenSlot] = {listener_.fd(), POLLIN, 0};
        fds[kInotifySlot] = {mapper_.fd(), POLLIN, 0};
        for (const auto& client : clients_) {
            const short events = static_cast<short>(POLLIN | (client->WantsWrite() ? POLLOUT : 0));
            fds.push_back(pollfd{client->fd(), events, 0});
        }
        // The timeout wakes the loop at the mapper's next deadline even when no descriptor is
        // ready.
        const int ready = poll(fds.data(), fds.size(), PollTimeout(InotifyMapper::Clock::now()));
        // An interrupted poll is not an error: ready stays negative, every revents check below is
        // skipped, and only the time-driven work runs.
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR("poll: %s\n", SystemErrorText(errno).c_str());
            return 1;
        }
        // A pending signal ends the loop before anything else of this pass is handled.
        if (ready > 0 && fds[kSignalSlot].revents != 0) break;

        if (ready > 0 && fds[kInotifySlot].revents != 0) mapper_.ReadEvents(InotifyMapper::Clock::now());
        // Called every pass, not only after a read, because throttled writes and unpaired moves
        // become ready with time alone.
        SendChanges();

        std::vector<int> closing;
        // Clients accepted below are not in this poll set yet.
        const size_t polled = clients_.size();
        // Slot kFixedSlots + i belongs to clients_[i] because clients are only removed and added
        // after this loop.
        for (size_t i = 0; i < polled && ready > 0; ++i) {
            const short revents = fds[kFixedSlots + i].revents;
            if (revents != 0 && !ServeClient(*clients_[i], revents)) closing.push_back(clients_[i]->id());
        }
        // Closing only after the loop keeps clients_ lined up with the poll set while it is
        // walked.
        CloseClients(closing);
        // Accepted last, so new clients first join the poll set of the next pass.
        if (ready > 0 && fds[kListenSlot].revents != 0) AcceptClients();
    }
    LOG_NOTE("stopping\n");
    return 0;
}

// -1 waits without limit when nothing is pending, and a deadline already passed gives 0. For
// example, 2.3 ms left becomes 3.
int EventServer::PollTimeout(InotifyMapper::Clock::time_point now) const {
    const auto next = mapper_.NextDeadline();
    if (!next) return -1;
    if (*next <= now) return 0;
    // Rounded up: waking early would only spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(wait.count());
}

void EventServer::AcceptClients() {
    UniqueFd fd;
    // Accepts until the listener returns false; a true return without a descriptor is skipped and
    // accepting goes on.
    while (listener_.Accept(fd)) {
        if (!fd) continue;
        const int id = next_client_id_++;
        LOG_INFO("client %d connected\n", id);
        clients_.push_back(std::make_unique<ClientConnection>(std::move(fd), id, options_.max_pending));
    }
}

bool EventServer::ServeClient(ClientConnection& client, short revents) {
    // Hangups and errors also go through OnReadable, so that it can report kClosed for them.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        switch (client.OnReadable()) {
            case ClientConnection::ReadOutcome::kClosed:
                return false;
            case ClientConnection::ReadOutcome::kRegistered:
                // Re-reading the roots makes the mapper watch the newly registered folder.
                UpdateRoots();
                LOG_NOTE("client %d watches '%s'\n", client.id(), client.tree().folder.c_str());
                // Folders that cannot be watched are reported at once.
                SendChanges();
                break;
            case ClientConnection::ReadOutcome::kWaiting:
                break;
        }
    }
    // A false Flush closes the client as well.
    if (revents & POLLOUT) return client.Flush();
    return true;
}

// Each ready change is offered to every registered client that still has its folder, and
// FormatRecord decides whether the change concerns that client's tree.
void EventServer::SendChanges() {
    bool roots_changed = false;
    for (const FsChange& change : mapper_.TakeReady(InotifyMapper::Clock::now())) {
        for (const auto& client : clients_) {
            if (!client->IsRegistered() || client->IsGone()) continue;
            std::string record;
            if (!FormatRecord(change, client->tree(), record)) continue;
            client->Send(record);
            // After the record that tells it its folder is gone, the client gets nothing more; its
            // root leaves the watch set once the whole batch is sent.
            if (IsTreeGoneFor(change, client->tree())) {
                LOG_NOTE("client %d: its folder '%s' is gone\n", client->id(), client->tree().folder.c_str());
                client->MarkGone();
                roots_changed = true;
            }
        }
    }
    if (roots_changed) UpdateRoots();
}

// Gone clients are left out, so their folders stop being watched unless another client still holds
// them.
void EventServer::UpdateRoots() {
    std::vector<std::string> roots;
    for (const auto& client : clients_) {
        if (client->IsRegistered() && !client->IsGone()) roots.push_back(client->tree().root);
    }
    mapper_.SetRoots(roots);
    LOG_INFO("%zu directories watched for %zu folders\n", mapper_.WatchCount(), roots.size());
}

void EventServer::CloseClients(const std::vector<int>& ids) {
    if (ids.empty()) return;
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [&](const std::unique_ptr<ClientConnection>& client) {
                                      const bool closing =
                                          std::find(ids.begin(), ids.end(), client->id()) != ids.end();
                                      if (closing) LOG_INFO("client %d closed\n", client->id());
                                      return closing;
                                  }),
                   clients_.end());
    // The closed clients' folders are no longer counted among the roots.
    UpdateRoots();
}
