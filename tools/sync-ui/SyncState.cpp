/*
 * SyncState turns daemon reports, server answers and user actions into one state line and a stream
 * of notices sent to the sink. Most changes of phase, pause, last error, server answer or local
 * problem sit between taking StateText before and TellStateIfChanged after, so a "state:" notice
 * goes out only when the visible text changes. It also keeps the recent file events and the paths
 * that failed, for FailingText and the display.
 */
#include "SyncState.h"

#include "DisplayText.h"
#include "ErrorCodes.h"
#include "Event.h"
#include "UiChannelFormat.h"

SyncState::SyncState(NoticeSink sink) : sink_(std::move(sink)) {}

void SyncState::SetPlaces(const std::string& server, const std::string& watch_folder) {
    server_ = server;
    watch_folder_ = watch_folder;
}

// Without a sink the notice is dropped.
void SyncState::Tell(NoticeKind kind, const std::string& text) const {
    if (sink_) sink_(kind, text);
}

// |before| must be the StateText taken before the change; equal texts send nothing.
void SyncState::TellStateIfChanged(const std::string& before) const {
    const std::string now = StateText();
    if (now != before) Tell(NoticeKind::kState, "state: " + now);
}

void SyncState::SetPhase(Phase phase) {
    const std::string before = StateText();
    phase_ = phase;
    TellStateIfChanged(before);
}

// Precedence: starting, stopping and stopped first; then paused; then a local problem, a blocking
// last error and a blocking server refusal; only then the connected, syncing or up-to-date phase.
std::string SyncState::StateText() const {
    switch (phase_) {
    case Phase::kStarting: return paused_ ? "paused (starting)" : "starting";
    case Phase::kStopping: return "stopping";
    case Phase::kExited: return "stopped";
    default: break;
    }
    if (paused_) return "paused";
    // Nothing the daemon says is true of local changes it cannot see, or
    // while an error keeps it from the server.
    if (!local_problem_.empty()) return local_problem_;
    const std::string blocked = BlockingErrorText(last_error_);
    if (!blocked.empty()) return blocked;
    // Only a negative server answer can block; other values fall through to the phase.
    if (server_answer_ < 0) {
        const std::string refused = BlockingErrorText(server_answer_);
        if (!refused.empty()) return refused;
    }
    switch (phase_) {
    case Phase::kConnected:
        // Connected is claimed only once the server answered 0.
        return server_answer_ == 0 ? "connected" : "registered, waiting for the server to answer";
    case Phase::kSyncing: return "syncing";
    case Phase::kUpToDate:
        // In step with a server that has not answered yet is a guess.
        return server_asked_ && server_answer_ != 0 ? "up to date here, waiting for the server to answer"
                                                    : "up to date";
    default: return "unknown";
    }
}

std::string SyncState::ErrorCodeText(int32_t code) {
    return std::to_string(code) + " " + GetErrorString(code);
}

std::string SyncState::BlockingErrorText(int32_t code) const {
    // Codes arrive negative, so the switch works on their negation; an empty result means the code
    // does not block syncing.
    switch (-code) {
    case SYNC_SUCCESS:
    // A conflict or a missing entry concerns one path; syncing goes on.
    case SYNC_ERR_CONFLICT:
    case SYNC_ERR_NO_ENTRY:
        return std::string();
    case SYNC_ERR_IO:
    case SYNC_ERR_TIMEOUT: return "cannot reach the server " + DisplayText(server_);
    case SYNC_ERR_AUTH: return "the server refused the session";
    case SYNC_ERR_BAD_USER: return "the server does not know the account";
    case SYNC_ERR_BAD_PASSWORD: return "the server refused the account's password";
    case SYNC_ERR_VERSION: return "the server speaks another protocol version";
    case SYNC_ERR_DISABLED: return "the account is disabled on the server";
    case SYNC_ERR_QUOTA: return "the account's quota on the server is used up";
    case SYNC_ERR_DISK_FULL: return "the server's disk is full";
    case SYNC_ERR_FOLDER_MISSING: return "watch folder missing: " + DisplayText(watch_folder_);
    // Unlisted codes also block, shown with their number and text.
    default: return "not syncing: " + ErrorCodeText(code);
    }
}

std::string SyncState::ErrorText() const { return last_error_ == 0 ? "none" : ErrorCodeText(last_error_); }

const char* SyncState::EventTypeText(int32_t type) {
    // The type carries both the event kind and the side it was applied on; direction 0 gives the
    // plain words.
    const int32_t kind = UiChannel::KindOf(type);
    switch (UiChannel::DirectionOf(type)) {
    case 0:
        // A daemon that tells no side.
        switch (kind) {
        case EV_ADD: return "add";
        case EV_REMOVE: return "remove";
        case EV_MODIFY: return "modify";
        case EV_RENAME: return "rename";
        default: return "other";
        }
    case UiChannel::kAppliedHere:
        switch (kind) {
        case EV_ADD: return "added here";
        case EV_REMOVE: return "removed here";
        case EV_MODIFY: return "changed here";
        default: return "other";
        }
    case UiChannel::kAppliedOnServer:
        switch (kind) {
        case EV_ADD: return "added on the server";
        case EV_REMOVE: return "removed on the server";
        case EV_MODIFY: return "changed on the server";
        default: return "other";
        }
    default: return "other";
    }
}

// Resets phase, last error, failures and exit text, and tells the state without comparing; paused_
// and the server answer are left as they were.
void SyncState::DaemonStarted(pid_t pid) {
    // A daemon started again begins afresh.
    pid_ = pid;
    phase_ = Phase::kStarting;
    last_error_ = 0;
    failing_.clear();
    exit_text_.clear();
    Tell(NoticeKind::kInfo, "started sync-daemon (pid " + std::to_string(pid) + ")");
    Tell(NoticeKind::kState, "state: " + StateText());
}

void SyncState::Registered() {
    Tell(NoticeKind::kInfo, "daemon registered");
    // A registration after the start phase does not move the phase back.
    if (phase_ == Phase::kStarting) SetPhase(Phase::kConnected);
}

void SyncState::StatusReceived(int32_t status) {
    // Reports after a stop request or exit are ignored, so they cannot revive the phase.
    if (phase_ == Phase::kStopping || phase_ == Phase::kExited) return;
    switch (status) {
    case UiChannel::STATUS_SYNCING:
        SetPhase(Phase::kSyncing);
        return;
    case UiChannel::STATUS_UPTODATE:
        SetPhase(Phase::kUpToDate);
        return;
    // Pause is a flag beside the phase, so the phase under it is kept.
    case UiChannel::STATUS_PAUSED: {
        const std::string before = StateText();
        paused_ = true;
        TellStateIfChanged(before);
        return;
    }
    default:
        Problem("status " + std::to_string(status) + " is not one the UI knows; ignored");
    }
}

void SyncState::ErrorReceived(int32_t code) {
    // Error codes are 0 or negative; 0 clears the last error.
    if (code > 0) {
        Problem("error report " + std::to_string(code) + " is not an error code; ignored");
        return;
    }
    // A repeated code sends no notice.
    if (code == last_error_) return;
    const std::string before = StateText();
    last_error_ = code;
    Tell(NoticeKind::kError, code == 0 ? std::string("error: cleared") : "error: " + ErrorCodeText(code));
    TellStateIfChanged(before);
}

void SyncState::FileEventReceived(int32_t type, const std::string& path, time_t when) {
    // A file event for a path clears its recorded failure.
    failing_.erase(path);
    recent_.push_front(FileEntry{when, type, path});
    // Newest first; the oldest is dropped beyond kRecentFiles.
    if (recent_.size() > kRecentFiles) recent_.pop_back();
    Tell(NoticeKind::kFile, std::string("file: ") + EventTypeText(type) + " " + DisplayText(path));
}

std::string SyncState::FileProblemText(int32_t code) {
    switch (-code) {
    // Codes of the account's trouble: for one path they mean the server
    // would not take that path.
    case SYNC_ERR_INVALID_ARG:
    case SYNC_ERR_AUTH:
    case SYNC_ERR_BAD_USER:
    case SYNC_ERR_BAD_PASSWORD:
    case SYNC_ERR_DISABLED:
        return "refused by the server (code " + std::to_string(code) + ")";
    default:
        return ErrorCodeText(code);
    }
}

void SyncState::FileProblemReceived(const std::string& path, int32_t code) {
    // The latest code for a path replaces the earlier one.
    failing_[path] = code;
    Tell(NoticeKind::kFileProblem, "not synced: " + DisplayText(path) + ": " + FileProblemText(code));
}

void SyncState::FileSetAsideReceived(const std::string& path, int32_t code) {
    // A set-aside path no longer counts as failing.
    failing_.erase(path);
    Tell(NoticeKind::kInfo, "set aside: " + DisplayText(path) + ": " + FileProblemText(code) + "; tried again later");
}

std::string SyncState::FailingText() const {
    if (failing_.empty()) return "none";
    const auto& first = *failing_.begin();
    std::string text = "not synced: " + DisplayText(first.first) + ": " + FileProblemText(first.second);
    // With three failing paths the first one is named and " (and 2 more)" follows.
    if (failing_.size() > 1) text += " (and " + std::to_string(failing_.size() - 1) + " more)";
    return text;
}

void SyncState::ConflictCopyReceived(const std::string& original, const std::string& copy) {
    Tell(NoticeKind::kInfo, "conflict: kept your version of " + DisplayText(original) + " as " + DisplayText(copy));
}

void SyncState::TerminationReceived() {
    Tell(NoticeKind::kInfo, "daemon is shutting down");
    SetPhase(Phase::kStopping);
}

void SyncState::PausedByUser() {
    const std::string before = StateText();
    paused_ = true;
    TellStateIfChanged(before);
}

void SyncState::ResumedByUser() {
    const std::string before = StateText();
    paused_ = false;
    // Resuming also clears the last error, so a blocking error from before the pause no longer
    // holds the state.
    last_error_ = 0;
    TellStateIfChanged(before);
}

void SyncState::StopRequested() { SetPhase(Phase::kStopping); }

void SyncState::ProgressRead(const SyncProgress& progress) {
    if (has_progress_ && progress == progress_) return;
    // Identical readings are skipped; the first reading is told only when something is syncing,
    // and after that every change is told.
    const bool tell = has_progress_ ? true : progress.syncing > 0;
    has_progress_ = true;
    progress_ = progress;
    if (tell) Tell(NoticeKind::kProgress, "progress: " + progress.Text());
}

void SyncState::DaemonExited(const std::string& how) {
    exit_text_ = how;
    // Pause is cleared so the next start does not begin as "paused (starting)".
    paused_ = false;
    Tell(NoticeKind::kInfo, how);
    SetPhase(Phase::kExited);
}

void SyncState::ServerAnswered(int32_t code) {
    // An unchanged answer sends nothing; a changed one sends an info line and, when the text
    // moves, a state notice.
    if (code == server_answer_) return;
    const std::string before = StateText();
    server_answer_ = code;
    const std::string words = BlockingErrorText(code);
    Info(code == 0 ? "the server " + DisplayText(server_) + " answered"
                   : "asked the server: " + (words.empty() ? ErrorCodeText(code) : words));
    TellStateIfChanged(before);
}

void SyncState::LocalChangesUnseen(const std::string& why) {
    // The same reason twice sends nothing; a new reason replaces the old one in the state line.
    if (why == local_problem_) return;
    const std::string before = StateText();
    local_problem_ = why;
    Problem(why);
    TellStateIfChanged(before);
}

void SyncState::LocalChangesSeen() {
    // Only a set problem is cleared and told.
    if (local_problem_.empty()) return;
    const std::string before = StateText();
    local_problem_.clear();
    Info("local changes are seen again");
    TellStateIfChanged(before);
}

void SyncState::Info(const std::string& text) { Tell(NoticeKind::kInfo, text); }

void SyncState::Problem(const std::string& text) { Tell(NoticeKind::kProblem, text); }
