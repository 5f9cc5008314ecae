// The UI's one thread: it listens on the UI port, runs the daemon, reads
// its reports, its output and the user's commands, refreshes the progress
// and stops the daemon in order, all from one poll loop.
#pragma once

#include "DaemonChild.h"
#include "DaemonConnection.h"
#include "EventDaemonChild.h"
#include "FileStatusProgress.h"
#include "ServerProbe.h"
#include "SessionRenewal.h"
#include "SyncState.h"
#include "UiCommand.h"
#include "UiListener.h"
#include "UiSignals.h"
#include "UiView.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct UiLoopSettings {
    static constexpr int kProgressIntervalMs = 1000;
    static constexpr int kKillGraceMs = 5000;
    // Connections that have not registered yet, beyond which more are refused.
    static constexpr size_t kMaxPendingConnections = 8;

    std::string daemon_program;
    std::vector<std::string> daemon_args;
    // The session the daemon registers with (never shown).
    std::string session;
    std::string file_status_db;
    int stop_timeout_ms = 30000;
    int kill_grace_ms = kKillGraceMs;
    int progress_interval_ms = kProgressIntervalMs;
    // When the daemon ends on its own: wait for the user's q before leaving
    // (the screen), or leave at once (the plain mode).
    bool wait_after_exit = false;
    // Called on the reload command, after the daemon was told.
    std::function<void()> on_reload;
    // Signs in again when the daemon reports a refused session: kRenewed
    // with the new session (already in client.conf), which the daemon is
    // restarted with. Unset: refusals are only shown.
    std::function<SessionRenewal::Result(const std::string& current, std::string& session, std::string& text)>
        renew_session;
    // A refusal this soon after signing in again is not answered by another
    // sign-in: the server refuses every session, and a loop would not help.
    int min_renewal_interval_ms = kMinRenewalIntervalMs;
    static constexpr int kMinRenewalIntervalMs = 60000;
    // The event daemon's socket the daemon uses, checked once a second;
    // the event daemon sync-ui started for it, if any (not owned).
    std::string event_socket;
    EventDaemonChild* event_daemon = nullptr;
    // One line on what is not synced, for the problems key.
    std::function<std::string()> problems_summary;
    // The UI's own question to the server, if any (not owned).
    ServerProbe* server_probe = nullptr;
};

class UiLoop {
public:
    UiLoop(UiLoopSettings settings, UiListener& listener, UiSignals& signals, UiView& view, SyncState& state);

    // Starts the daemon; false with |error| set when it cannot run.
    bool Start(std::string& error);
    // Runs until the daemon has ended (and, if asked, the user has seen
    // it); the status sync-ui exits with.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    int PollTimeoutMs() const;
    void HandleSignals();
    void AcceptConnections();
    void ReadPending();
    void ReadRegistered();
    void ReadDaemonOutput();
    void HandleInput();
    void Execute(UiCommand command);
    void RefreshProgressIfDue();
    void CheckLocalEvents();
    void CheckServerAnswer();
    void CheckStopDeadlines();
    void BeginStop();
    void Escalate();
    void ReapDaemon();
    // The daemon reported that the server refused its session or account.
    void SessionRefused();
    // Starts the daemon again after a stop asked for by SessionRefused.
    void Restart();

    // A pending connection's first message decides whether it is the
    // daemon; false when it was refused.
    bool Admit(const UiMessage& message);
    void Dispatch(const UiMessage& message);
    // A conflict copy's message: the original's path, NUL, the copy's.
    void ConflictCopyReceived(const std::string& paths);
    void ConnectionEnded(const std::string& problem);

    UiLoopSettings settings_;
    UiListener& listener_;
    UiSignals& signals_;
    UiView& view_;
    SyncState& state_;
    DaemonChild daemon_;
    FileStatusProgress progress_;

    std::vector<std::unique_ptr<DaemonConnection>> pending_;
    std::unique_ptr<DaemonConnection> registered_;
    bool had_registration_ = false;
    bool termination_received_ = false;

    bool restart_pending_ = false;
    bool renewed_once_ = false;
    Clock::time_point last_renewal_;

    bool stop_requested_ = false;
    bool escalated_ = false;
    bool leave_ = false;
    int exit_status_ = 0;
    Clock::time_point next_progress_;
    Clock::time_point stop_deadline_;
    Clock::time_point kill_deadline_;
};
