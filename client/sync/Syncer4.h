// The one task that learns of changes made on the server. It repeats one
// cycle: pull every change since the sync id the client has applied, hand
// each to the task manager as a server event, pull the pages that follow
// and hand them on too while the workers start, wait until the workers have
// carried them all out, then store the last page's sync id. A stop in the
// middle of a cycle leaves the stored id where it was, so the cycle is
// pulled again at the next start.
#pragma once

#include "ConnectionStatus.h"
#include "ErrorNotifier.h"
#include "LostServerWait.h"
#include "ProtoSync.h"
#include "ServerLink.h"
#include "ServerTask.h"

#include <cstdint>
#include <string>
#include <vector>

class ConnectionPool;
class SFSysInfo;
struct SyncSettings;

class Syncer4 : public ServerTask {
public:
    // What DoTask does after a cycle, from the error table.
    enum Action : int {
        ACTION_ABORT = -1,  // unexpected: logged, retried after the short wait
        ACTION_PROCESS = 0,
        ACTION_RETRY = 1,       // the short wait
        ACTION_RETRY_LATE = 2,  // the long wait
    };

    // |generation| is the protocol generation the task manager chose.
    Syncer4(TaskManager& manager, int generation, ErrorNotifier::Clock clock = ErrorNotifier::SteadyMs);
    ~Syncer4() override;

    int Resume() override;
    int Stop() override;
    bool IsConnected() const override { return status_.IsConnected(); }
    void SetConnectionState(ConnectionStatus::ConnectionState state) { status_.Set(state); }

    std::string GetSession() const;
    int PullEvent(PullEventContext& ctx);
    int ProcessEvents(PullEventContext& ctx);
    int WaitForWorkers();
    int HandleError(int code);
    int NotifyUI(int code);

    uint64_t SyncIdGet() const { return sync_id_; }

protected:
    void DoTask() override;

private:
    // Pulls the pages that follow |listed| and hands each on at once, until
    // a pull brings nothing new, fails (kept in look_ahead_error_), or the
    // queue holds the setting's worth; |listed| becomes the last listed
    // page's sync id. -1 when stopped meanwhile.
    int ListAhead(uint64_t& listed);
    // Hands the events on to the workers, in pieces that keep the pending
    // count within the setting; -1 when stopped meanwhile.
    int HandOn(const std::vector<Event>& events);
    int PieceLimit() const;
    // The wait an action asks for after |code|, cut short by a pause, a
    // resume or a stop.
    void WaitAfter(int action, int code);

    TaskManager& manager_;
    const SFSysInfo& config_;
    const SyncSettings& settings_;
    const int generation_;
    // The unit its messages name: "syncer-v3" or "syncer-v4".
    const char* const unit_;
    StopFlag stop_flag_{0};
    uint64_t sync_id_ = 0;
    // The failure of the last look-ahead pull, which the loop handles in
    // place of its next pull; 0 when none.
    int look_ahead_error_ = 0;
    ConnectionStatus status_;
    ErrorNotifier notifier_;
    LostServerWait lost_server_wait_;
    ServerLink link_;
};
