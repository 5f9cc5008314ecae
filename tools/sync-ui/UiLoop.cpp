/*
 * Runs the daemon's whole life from one poll loop: each pass shows the state, waits on the signal,
 * listener, connection, daemon-output and input descriptors, then handles what is ready in a fixed
 * order. Connections wait in pending_ until their first message names the configured session;
 * after one registers, no other is taken, and its reports pass through Dispatch into SyncState.
 * Stopping goes in steps: a terminate command, SIGTERM after stop_timeout_ms, then SIGKILL after
 * kill_grace_ms. A refused session can lead to a new sign-in, after which the stop ends in Restart
 * instead of leaving.
 */
#include "UiLoop.h"

#include "DaemonCommand.h"
#include "DisplayText.h"
#include "ServerSignIn.h"
#include "UiChannelFormat.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kChannel = "UI channel: ";

}  // namespace

// progress_ can read settings_.file_status_db because settings_ is declared before progress_ and
// so is already moved in.
UiLoop::UiLoop(UiLoopSettings settings, UiListener& listener, UiSignals& signals, UiView& view, SyncState& state)
    : settings_(std::move(settings)),
      listener_(listener),
      signals_(signals),
      view_(view),
      state_(state),
      progress_(settings_.file_status_db) {}

bool UiLoop::Start(std::string& error) {
    if (!daemon_.Start(settings_.daemon_program, settings_.daemon_args, error)) return false;
    state_.DaemonStarted(daemon_.pid());
    // Due at once, so the first pass reads progress without waiting a full interval.
    next_progress_ = Clock::now();
    return true;
}

int UiLoop::Run() {
    while (!leave_) {
        view_.Show(state_);
        std::vector<pollfd> fds;
        fds.push_back({signals_.fd(), POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        for (const auto& connection : pending_) fds.push_back({connection->fd(), POLLIN, 0});
        if (registered_) fds.push_back({registered_->fd(), POLLIN, 0});
        if (daemon_.output_fd() >= 0) fds.push_back({daemon_.output_fd(), POLLIN, 0});
        const int input_fd = view_.InputFd();
        if (input_fd >= 0) fds.push_back({input_fd, POLLIN, 0});

        // With EINTR, ready is -1 and the handlers below still run, which is how a signal gets
        // taken.
        const int ready = poll(fds.data(), fds.size(), PollTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            state_.Problem(std::string("poll failed: ") + strerror(errno));
            BeginStop();
        }
        // The input descriptor was pushed last, so fds.back() is its entry; hang-up and error
        // count as ready too.
        const bool input_ready = input_fd >= 0 && ready > 0 && (fds.back().revents & (POLLIN | POLLHUP | POLLERR));

        // Reports first, so that what the daemon said comes before its end.
        AcceptConnections();
        ReadPending();
        ReadRegistered();
        ReadDaemonOutput();
        HandleSignals();
        if (input_ready) HandleInput();
        RefreshProgressIfDue();
        CheckStopDeadlines();
        ReapDaemon();
    }
    // One more Show, so the state after the end is on screen when Run returns.
    view_.Show(state_);
    return exit_status_;
}

// Waits without limit once the daemon has ended, since only a signal or input then matters; for
// example, with progress due in 400 ms and the stop deadline in 100 ms it waits 100 ms, a passed
// deadline clamps to 0, and progress due in 5 s clamps to 1000 ms.
int UiLoop::PollTimeoutMs() const {
    if (!daemon_.running()) return -1;
    Clock::time_point next = next_progress_;
    // The stop deadline counts only until escalation; after that, kill_deadline_ is the one
    // watched, and it is pushed to the maximum once SIGKILL is sent.
    if (stop_requested_ && !escalated_) next = std::min(next, stop_deadline_);
    if (escalated_) next = std::min(next, kill_deadline_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // Wakes at least once a second: a SIGCHLD may be merged with another.
    return static_cast<int>(std::clamp<long long>(wait, 0, UiLoopSettings::kProgressIntervalMs));
}

void UiLoop::HandleSignals() {
    // With the daemon running, any other signal begins a stop, and a second one escalates through
    // BeginStop; with it ended, a signal leaves the loop.
    for (const int signal_number : signals_.Take()) {
        if (signal_number == SIGCHLD) continue;  // reaped below
        if (!daemon_.running()) {
            leave_ = true;
            continue;
        }
        state_.Info(std::string("got SIG") + sigabbrev_np(signal_number) + "; stopping the daemon");
        BeginStop();
    }
}

void UiLoop::AcceptConnections() {
    // Accept gives an invalid descriptor once none waits, which ends the loop; a refused
    // descriptor is not kept.
    for (UniqueFd fd = listener_.Accept(); fd; fd = listener_.Accept()) {
        if (had_registration_) {
            state_.Problem(std::string(kChannel) + "refused another connection; the daemon is already connected");
        } else if (pending_.size() >= UiLoopSettings::kMaxPendingConnections) {
            state_.Problem(std::string(kChannel) + "too many connections waiting to register; refused one");
        } else {
            pending_.push_back(std::make_unique<DaemonConnection>(std::move(fd)));
        }
    }
}

// Only a kSession whose text equals settings_.session exactly is admitted; had_registration_ then
// makes AcceptConnections refuse every later connection until Restart clears it.
bool UiLoop::Admit(const UiMessage& message) {
    if (message.kind != UiMessage::kSession) {
        state_.Problem(std::string(kChannel) + "a connection sent a report before registering; closed");
        return false;
    }
    if (message.text != settings_.session) {
        state_.Problem(std::string(kChannel) + "a connection registered another session than the configured one; closed");
        return false;
    }
    had_registration_ = true;
    state_.Registered();
    return true;
}

void UiLoop::ReadPending() {
    // i advances only past a connection that is open and silent; otherwise the connection is
    // erased, which shifts the next one into slot i.
    for (size_t i = 0; i < pending_.size();) {
        std::vector<UiMessage> messages;
        std::string problem;
        const bool open = pending_[i]->ReadAvailable(messages, problem);
        if (messages.empty() && open) {
            ++i;
            continue;
        }
        std::unique_ptr<DaemonConnection> connection = std::move(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<long>(i));
        // Closed before sending anything: dropped, with the read's problem if it gave one.
        if (messages.empty()) {
            state_.Problem(std::string(kChannel) + "a connection ended before registering" +
                           (problem.empty() ? std::string() : ": " + problem));
            continue;
        }
        if (!Admit(messages.front())) continue;
        registered_ = std::move(connection);
        // Index 0 was the registration; reports that came in the same read are handled at once.
        for (size_t m = 1; m < messages.size(); ++m) Dispatch(messages[m]);
        // A connection that closed in this same read is registered and ended at once, so
        // had_registration_ still shuts out later ones.
        if (!open) {
            registered_.reset();
            ConnectionEnded(problem);
        }
        // Whatever else waits to register is not the daemon.
        if (!pending_.empty()) {
            state_.Problem(std::string(kChannel) + "closed " + std::to_string(pending_.size()) +
                           " other connection(s) waiting to register");
            pending_.clear();
        }
        // At most one connection is admitted per call.
        return;
    }
}

void UiLoop::ReadRegistered() {
    if (!registered_) return;
    std::vector<UiMessage> messages;
    std::string problem;
    const bool open = registered_->ReadAvailable(messages, problem);
    // Every report read is dispatched before the close is handled, so what the daemon sent just
    // before closing is not lost.
    for (const UiMessage& message : messages) Dispatch(message);
    if (open) return;
    registered_.reset();
    ConnectionEnded(problem);
}

void UiLoop::Dispatch(const UiMessage& message) {
    switch (message.kind) {
    case UiMessage::kSession:
        state_.Problem(std::string(kChannel) + "a second session registration; ignored");
        break;
    case UiMessage::kStatus:
        state_.StatusReceived(message.value);
        // "Up to date" ends the round at once, not at the next tick.
        next_progress_ = Clock::now();
        break;
    case UiMessage::kError: {
        // Compared with last_error() before ErrorReceived is told, so a repeat of the error
        // already held does not count as a new refusal.
        const bool new_refusal = IsAccountRefusal(message.value) && message.value != state_.last_error();
        state_.ErrorReceived(message.value);
        // The UI's own word on the server follows the daemon's.
        if (settings_.server_probe != nullptr) settings_.server_probe->AskNow();
        if (new_refusal) SessionRefused();
        break;
    }
    case UiMessage::kFileEvent:
        // The file event's value is its type: two types carry special meanings, a nonzero code
        // marks a failing path, and any other event is stamped with the UI's clock on receipt.
        if (message.value == UiChannel::kConflictCopyType) {
            ConflictCopyReceived(message.text);
        } else if (message.value == UiChannel::kSetAsideType) {
            state_.FileSetAsideReceived(message.text, message.code);
        } else if (message.code != 0) {
            state_.FileProblemReceived(message.text, message.code);
        } else {
            state_.FileEventReceived(message.value, message.text, time(nullptr));
        }
        break;
    case UiMessage::kTerminate:
        termination_received_ = true;
        state_.TerminationReceived();
        break;
    }
}

void UiLoop::ConflictCopyReceived(const std::string& paths) {
    const size_t separator = paths.find(UiChannel::kConflictCopySeparator);
    if (separator == std::string::npos) {
        state_.Problem(std::string(kChannel) + "a conflict copy without the original's path; ignored");
        return;
    }
    // Split at the first separator: for "dir/a.txt", separator, "dir/a copy.txt", the original is
    // "dir/a.txt" and the copy the rest.
    state_.ConflictCopyReceived(paths.substr(0, separator), paths.substr(separator + 1));
}

void UiLoop::ConnectionEnded(const std::string& problem) {
    if (!problem.empty()) {
        state_.Problem(std::string(kChannel) + problem + "; connection closed");
    } else if (!termination_received_ && daemon_.running()) {
        state_.Info(std::string(kChannel) + "the daemon closed the connection");
    }
}

void UiLoop::ReadDaemonOutput() {
    if (daemon_.output_fd() < 0) return;
    for (const std::string& line : daemon_.ReadOutput()) state_.Info("daemon: " + DisplayText(line));
}

void UiLoop::HandleInput() {
    for (const UiCommand command : view_.ReadInput()) Execute(command);
}

void UiLoop::Execute(UiCommand command) {
    // When the daemon has ended, only quit acts, and it leaves; while it runs, quit begins a stop
    // or escalates one already begun, and other commands are refused during a stop.
    if (command == UiCommand::kProblems) {
        // Read from the daemon's files: it need not run.
        if (settings_.problems_summary) state_.Info(settings_.problems_summary());
        return;
    }
    if (!daemon_.running()) {
        if (command == UiCommand::kQuit) {
            leave_ = true;
        } else {
            state_.Problem("the daemon is not running; q leaves");
        }
        return;
    }
    if (command == UiCommand::kQuit) {
        BeginStop();
        return;
    }
    if (stop_requested_) {
        state_.Problem("the daemon is stopping");
        return;
    }
    // Pause does not ask the server; resume and reload do, so the UI's own answer follows the
    // daemon's renewed attempt.
    if (command != UiCommand::kPause && settings_.server_probe != nullptr) settings_.server_probe->AskNow();
    const unsigned char byte = command == UiCommand::kPause    ? CMD_PAUSE
                               : command == UiCommand::kResume ? CMD_RESUME
                                                               : CMD_RELOAD;
    if (!daemon_.SendCommand(byte)) {
        state_.Problem("the daemon does not take commands");
        return;
    }
    // The state changes only after the daemon took the byte, so a failed send leaves the shown
    // pause as it was.
    switch (command) {
    case UiCommand::kPause:
        state_.PausedByUser();
        break;
    case UiCommand::kResume:
        state_.ResumedByUser();
        break;
    default:
        // The daemon resumes after reloading.
        state_.Info("asked the daemon to reload the server address");
        state_.ResumedByUser();
        if (settings_.on_reload) settings_.on_reload();
        break;
    }
}

void UiLoop::RefreshProgressIfDue() {
    // At most one refresh per progress_interval_ms, except that a status report sets
    // next_progress_ to now and forces one on the same pass; local events and the server's answer
    // share this cadence.
    if (!daemon_.running() || Clock::now() < next_progress_) return;
    next_progress_ = Clock::now() + std::chrono::milliseconds(settings_.progress_interval_ms);
    SyncProgress progress;
    // While the daemon says it syncs, a read with nothing syncing is a gap
    // between two batches of its round, not the round's end.
    const bool round_goes_on = state_.phase() == SyncState::Phase::kSyncing;
    if (progress_.Read(progress, round_goes_on)) state_.ProgressRead(progress);
    CheckLocalEvents();
    CheckServerAnswer();
}

void UiLoop::CheckServerAnswer() {
    int code = 0;
    if (settings_.server_probe != nullptr && settings_.server_probe->TakeAnswer(code)) state_.ServerAnswered(code);
}

void UiLoop::CheckLocalEvents() {
    if (settings_.event_socket.empty()) return;
    std::string how;
    // An event daemon that sync-ui started and that has ended is told as a problem; whether the
    // socket is served then decides the state.
    if (settings_.event_daemon != nullptr && settings_.event_daemon->Reap(how)) state_.Problem(how);
    if (IsSocketServed(settings_.event_socket)) {
        state_.LocalChangesSeen();
    } else {
        state_.LocalChangesUnseen("event daemon not running at " + DisplayText(settings_.event_socket) +
                                  ": local changes are not seen");
    }
}

void UiLoop::BeginStop() {
    if (!daemon_.running()) return;
    // A second stop request escalates at once; the deadline set by the first is then no longer
    // watched.
    if (stop_requested_) {
        // Asked twice: the user does not want to wait.
        if (!escalated_) Escalate();
        return;
    }
    stop_requested_ = true;
    state_.StopRequested();
    stop_deadline_ = Clock::now() + std::chrono::milliseconds(settings_.stop_timeout_ms);
    // A terminate that cannot be sent escalates at once instead of waiting for stop_timeout_ms.
    if (!daemon_.SendCommand(CMD_TERMINATE)) Escalate();
}

void UiLoop::Escalate() {
    state_.Info("sending SIGTERM to sync-daemon");
    escalated_ = true;
    daemon_.Signal(SIGTERM);
    // At the end of its input the daemon notices the signal.
    daemon_.CloseInput();
    // With the defaults, a quit at time t sends SIGTERM at t+30 s if the daemon has not ended, and
    // SIGKILL at t+35 s.
    kill_deadline_ = Clock::now() + std::chrono::milliseconds(settings_.kill_grace_ms);
}

void UiLoop::CheckStopDeadlines() {
    if (!daemon_.running()) return;
    const Clock::time_point now = Clock::now();
    if (stop_requested_ && !escalated_ && now >= stop_deadline_) {
        state_.Problem("sync-daemon did not stop in time");
        Escalate();
    } else if (escalated_ && now >= kill_deadline_) {
        state_.Problem("sync-daemon did not stop after SIGTERM; killing it");
        daemon_.Signal(SIGKILL);
        // The kill is sent once; a maximal deadline keeps this branch and the poll timeout from
        // firing again.
        kill_deadline_ = Clock::time_point::max();
    }
}

void UiLoop::ReapDaemon() {
    std::string how;
    int status = 0;
    // Nothing to do until the daemon has been reaped.
    if (!daemon_.Reap(how, status)) return;
    // Its last reports and output are already waiting to be read.
    ReadPending();
    ReadRegistered();
    ReadDaemonOutput();
    // Becomes Run's return value.
    exit_status_ = status;
    state_.DaemonExited(how);
    if (restart_pending_) {
        Restart();
        return;
    }
    // After a stop the UI leaves; after an exit of its own, it leaves only when wait_after_exit is
    // unset, otherwise it waits for the user's q.
    leave_ = stop_requested_ || !settings_.wait_after_exit;
}

void UiLoop::SessionRefused() {
    // No renewal while stopping or with a restart already pending.
    if (!settings_.renew_session || stop_requested_ || restart_pending_) return;
    const Clock::time_point now = Clock::now();
    // With the 60000 ms default, a refusal 30 s after the last sign-in is only told, while one 90
    // s after signs in again.
    if (renewed_once_ && now - last_renewal_ < std::chrono::milliseconds(settings_.min_renewal_interval_ms)) {
        state_.Problem("the server refused the new session too; not signing in again (run sync-ui setup)");
        return;
    }
    // Recorded before the attempt, so a failed sign-in also counts for the interval.
    renewed_once_ = true;
    last_renewal_ = now;
    state_.Info("the server refused the session; signing in again");
    std::string session, text;
    switch (settings_.renew_session(settings_.session, session, text)) {
    case SessionRenewal::Result::kSessionAccepted:
        // One request was refused, not the session: nothing to renew.
        state_.Info(text);
        return;
    case SessionRenewal::Result::kFailed:
        state_.Problem(text);
        return;
    case SessionRenewal::Result::kRenewed:
        break;
    }
    state_.Info(text + "; restarting the daemon with the new session");
    // The new session replaces the old one, so Admit checks the restarted daemon against it.
    settings_.session = session;
    if (settings_.server_probe != nullptr) settings_.server_probe->SetSession(session);
    // Makes ReapDaemon call Restart instead of leaving once this stop ends.
    restart_pending_ = true;
    BeginStop();
}

// Clears the per-run flags and connections so the new daemon can register; renewed_once_ and
// last_renewal_ are kept, so the renewal interval spans restarts.
void UiLoop::Restart() {
    restart_pending_ = false;
    stop_requested_ = false;
    escalated_ = false;
    had_registration_ = false;
    termination_received_ = false;
    registered_.reset();
    pending_.clear();
    std::string error;
    if (!Start(error)) {
        state_.Problem(error);
        // If the daemon cannot start again, the UI leaves unless wait_after_exit keeps it showing
        // the error.
        leave_ = !settings_.wait_after_exit;
    }
}
