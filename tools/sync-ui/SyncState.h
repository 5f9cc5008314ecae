// What the UI knows about the daemon: its state, its last error, the
// progress of its work and the files it synced last. Every change is also
// told to the notice sink as one line of text, which the plain mode prints
// and the screen shows.
#pragma once

#include "SyncProgress.h"

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

class SyncState {
public:
    enum class Phase {
        kStarting,   // the daemon runs but has not registered yet
        kConnected,  // registered; no status received yet
        kSyncing,
        kUpToDate,
        kStopping,   // asked to terminate, or announced its termination
        kExited,
    };

    enum class NoticeKind {
        kState,     // the state line changed
        kError,     // an error report
        kFileProblem,  // a path that does not sync, being retried
        kFile,      // a synced file
        kProgress,  // the progress figures changed
        kInfo,      // something the UI or the daemon did
        kProblem,   // something went wrong on the UI's side
    };
    using NoticeSink = std::function<void(NoticeKind, const std::string&)>;

    struct FileEntry {
        time_t when = 0;
        int32_t type = 0;
        std::string path;
    };

    // Files kept for the recent list.
    static constexpr size_t kRecentFiles = 50;

    explicit SyncState(NoticeSink sink);

    // What the state line names in words: the server ("127.0.0.1:7690")
    // and the watch folder.
    void SetPlaces(const std::string& server, const std::string& watch_folder);

    void DaemonStarted(pid_t pid);
    void Registered();
    // A status message (10, 11 or 12); anything else is told as a problem.
    void StatusReceived(int32_t status);
    // An error report: 0 clears the last error.
    void ErrorReceived(int32_t code);
    void FileEventReceived(int32_t type, const std::string& path, time_t when);
    // The path does not sync for the reason |code| (negative): it is being
    // retried or was set aside.
    void FileProblemReceived(const std::string& path, int32_t code);
    // The path was set aside for |code| after its failures: it no longer
    // counts among the paths failing now.
    void FileSetAsideReceived(const std::string& path, int32_t code);
    // The local version of |original| was kept as |copy|.
    void ConflictCopyReceived(const std::string& original, const std::string& copy);
    void TerminationReceived();
    // The user's pause; a resume or reload ends it (and the daemon forgets
    // its last error then, so the UI does too).
    void PausedByUser();
    void ResumedByUser();
    void StopRequested();
    void ProgressRead(const SyncProgress& progress);
    void DaemonExited(const std::string& how);
    // What the UI's own question to the server brought: 0 it answered and
    // took the session, else the error code.
    void ServerAnswered(int32_t code);
    // Answers will come (sync-ui asks the server): until the first, the
    // daemon's "up to date" is not told.
    void ExpectServerAnswers() { server_asked_ = true; }
    // Local changes cannot reach the daemon (|why| in words), or can again.
    void LocalChangesUnseen(const std::string& why);
    void LocalChangesSeen();
    void Info(const std::string& text);
    void Problem(const std::string& text);

    Phase phase() const { return phase_; }
    bool paused() const { return paused_; }
    int32_t last_error() const { return last_error_; }
    bool running() const { return phase_ != Phase::kExited; }
    pid_t pid() const { return pid_; }
    // The state as a person reads it: "syncing", "paused", ...
    std::string StateText() const;
    // "none", or the code with the daemon's text for it.
    std::string ErrorText() const;
    const SyncProgress& progress() const { return progress_; }
    bool has_progress() const { return has_progress_; }
    const std::deque<FileEntry>& recent_files() const { return recent_; }
    const std::string& exit_text() const { return exit_text_; }
    // The paths being retried now, each with the reason of its last
    // failure; a path leaves once it synced or was set aside.
    const std::map<std::string, int32_t>& failing_files() const { return failing_; }
    // "none", or the first failing path with its reason and how many more.
    std::string FailingText() const;
    // Why one path does not sync, in words: a refusal of that path is
    // told as such, not as the account's trouble.
    static std::string FileProblemText(int32_t code);

    // "added here", "removed on the server", ... for a file event's type;
    // "add", "remove", ... for a type that tells no side.
    static const char* EventTypeText(int32_t type);
    static std::string ErrorCodeText(int32_t code);
    // The state in words while |code| blocks syncing; empty for an error
    // that concerns one entry only.
    std::string BlockingErrorText(int32_t code) const;

private:
    void SetPhase(Phase phase);
    void Tell(NoticeKind kind, const std::string& text) const;
    void TellStateIfChanged(const std::string& before) const;

    NoticeSink sink_;
    Phase phase_ = Phase::kStarting;
    bool paused_ = false;
    pid_t pid_ = -1;
    int32_t last_error_ = 0;
    // Why local changes are not seen; empty while they are.
    std::string local_problem_;
    std::string server_ = "the server";
    // The last answer of the UI's own question; 1 before the first.
    int32_t server_answer_ = 1;
    bool server_asked_ = false;
    std::string watch_folder_;
    SyncProgress progress_;
    bool has_progress_ = false;
    std::deque<FileEntry> recent_;
    std::map<std::string, int32_t> failing_;
    std::string exit_text_;
};
