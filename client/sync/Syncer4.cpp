#include "Syncer4.h"

#include "ConnectionPool.h"
#include "ErrorCodes.h"
#include "FileEventDB.h"
#include "Logger.h"
#include "SFSysInfo.h"
#include "SyncPath.h"
#include "TaskManager.h"
#include "WatchFolder.h"

#include <algorithm>
#include <cinttypes>
#include <utility>
#include <vector>

#define LOG_COMPONENT "syncer_debug"
// The generation the syncer runs as.
#define LOG_UNIT unit_

namespace {

constexpr const char* kWho = "Syncer: ";

struct ErrorRow {
    bool report;
    int action;
};

// Indexed by the negated code, 0 to 16.
constexpr ErrorRow kErrorTable[] = {
    {true, Syncer4::ACTION_PROCESS},      // 0 Successful
    {false, Syncer4::ACTION_RETRY_LATE},  // -1 Interrupted
    {true, Syncer4::ACTION_RETRY},        // -2 I/O error
    {false, Syncer4::ACTION_RETRY},       // -3 System error
    {false, Syncer4::ACTION_ABORT},       // -4 Invalid argument
    {false, Syncer4::ACTION_ABORT},       // -5 Protocol error
    {true, Syncer4::ACTION_RETRY_LATE},   // -6 Authentication failure
    {false, Syncer4::ACTION_RETRY},       // -7 Server error
    {false, Syncer4::ACTION_ABORT},       // -8 Event conflict
    {true, Syncer4::ACTION_RETRY},        // -9 Connection timeout
    {true, Syncer4::ACTION_RETRY_LATE},   // -10 Incompatible version
    {false, Syncer4::ACTION_ABORT},       // -11 No such entry
    {false, Syncer4::ACTION_ABORT},       // -12 Invalid username
    {false, Syncer4::ACTION_ABORT},       // -13 Password and username not matched
    {true, Syncer4::ACTION_RETRY_LATE},   // -14 Disabled
    {false, Syncer4::ACTION_ABORT},       // -15 User quota not enough
    {false, Syncer4::ACTION_ABORT},       // -16 Disk is full
};
constexpr int kLowestCode = -static_cast<int>(sizeof(kErrorTable) / sizeof(kErrorTable[0]) - 1);

bool IsLostServer(int code) { return code == -SYNC_ERR_IO || code == -SYNC_ERR_TIMEOUT; }

bool DebugEnabled() { return Logger::ThresholdOf(LOG_COMPONENT) >= Logger::DEBUG; }

}  // namespace

Syncer4::Syncer4(TaskManager& manager, int generation, ErrorNotifier::Clock clock)
    : ServerTask(&manager, nullptr),
      manager_(manager),
      config_(manager.GetConfig()),
      settings_(config_.SyncSettingsGet()),
      generation_(generation),
      unit_(generation == 3 ? "syncer-v3" : "syncer-v4"),
      notifier_(settings_.disconnect_grace_ms, [&manager](int code) { manager.ReportError(code); }, status_,
                std::move(clock)),
      lost_server_wait_(settings_.retry_wait_ms, settings_.long_retry_wait_ms),
      link_(manager.GetConnectionPool(), config_, stop_flag_, status_, kWho, LOG_COMPONENT) {}

// The loop uses the members: it must end before they go.
Syncer4::~Syncer4() { Syncer4::Stop(); }

int Syncer4::Resume() {
    notifier_.Reset();
    lost_server_wait_.Reset();
    return Task::Resume();
}

int Syncer4::Stop() {
    stop_flag_ = 1;
    // A wait for a free connection notices the flag at once.
    manager_.GetConnectionPool().Interrupt();
    return Task::Stop();
}

std::string Syncer4::GetSession() const { return config_.SessionGet(); }

void Syncer4::DoTask() {
    if (FileEventDB::getSyncId(sync_id_) != 0) {
        LOG_ERROR("Syncer: failed to get initial sync id ... starts from 0\n");
        sync_id_ = 0;
    }
    LOG_DEBUG("Syncer: start working with sync id %" PRIu64 " (protocol %d)\n", sync_id_, generation_);
    // Until the first pull answers, what the server holds is not known:
    // nothing is up to date yet, however soon the start-up rescan is done.
    manager_.SetServerRoundOpen(true);
    for (;;) {
        const State state = GetState();
        if (state == TASK_STOPPED) break;
        if (state == TASK_PAUSED) {
            IdleMs(settings_.idle_poll_ms);
            continue;
        }
        LOG_DEBUG("Syncer: pull event since %" PRIu64 "\n", sync_id_);
        PullEventContext ctx;
        ctx.syncId = sync_id_;
        ctx.session = GetSession();
        // A look-ahead pull that failed stands for this one: its error is
        // handled here, like any pull's.
        const int code = look_ahead_error_ != 0 ? std::exchange(look_ahead_error_, 0) : PullEvent(ctx);
        const int action = HandleError(code);
        if (action == ACTION_PROCESS) {
            lost_server_wait_.Reset();
            ProcessEvents(ctx);
            continue;
        }
        manager_.SetServerRoundOpen(false);
        WaitAfter(action, code);
    }
    LOG_DEBUG("Syncer: stop working, now sync id %" PRIu64 ".\n", sync_id_);
}

void Syncer4::WaitAfter(int action, int code) {
    if (action < 0) LOG_CRIT("abort()\n");
    if (IsLostServer(code)) {
        WaitMs(lost_server_wait_.Next());
        return;
    }
    WaitMs(action == ACTION_RETRY_LATE ? settings_.long_retry_wait_ms : settings_.retry_wait_ms);
}

int Syncer4::PullEvent(PullEventContext& ctx) {
    const ServerLink::Outcome outcome = link_.Run([&ctx](Channel& channel, uint32_t& alive) {
        const int result = ProtoPullEvent(channel, ctx);
        alive = ctx.alive;
        return result;
    });
    if (outcome.admission != 0) {
        LOG_ERROR("PullEvent: fail to establish communication channel\n");
        return outcome.admission;
    }
    if (outcome.result != 0) {
        LOG_ERROR("PullEvent: fail to pull events. %s.\n", GetErrorString(outcome.result));
        return outcome.result;
    }
    if (ctx.response == kServerResponseOk) return 0;
    const int code = ProtoResp2ErrorCode(ctx.response);
    LOG_ERROR("PullEvent: response: %s.\n", GetErrorString(code));
    return code;
}

int Syncer4::ProcessEvents(PullEventContext& ctx) {
    if (ctx.newSyncId == ctx.syncId) {
        manager_.SetServerRoundOpen(false);
        WaitMs(settings_.pull_interval_ms);
        return 0;
    }
    // Open until a pull brings nothing new: the next page of the round may
    // follow this one.
    manager_.SetServerRoundOpen(true);
    uint64_t listed = ctx.newSyncId;
    if (HandOn(ctx.events) != 0 || ListAhead(listed) != 0) return -1;
    // Every event up to the last listed page is done (or set aside): only
    // now may the stored id pass them.
    if (WaitForWorkers() != 0) {
        LOG_NOTE("ProcessEvents: interrupted while waiting events being done ...\n");
        return -1;
    }
    sync_id_ = listed;
    if (FileEventDB::setSyncId(sync_id_) != 0) {
        LOG_ERROR("ProcessEvents: failed to store sync id %" PRIu64 "; the changes will be pulled again\n", sync_id_);
    }
    LOG_INFO("Syncer: applied the server's changes up to sync id %" PRIu64 "\n", sync_id_);
    return 0;
}

int Syncer4::ListAhead(uint64_t& listed) {
    // The workers start on the first page while the next ones are pulled,
    // so the whole round is queued (and shown) within the moments the
    // pages take to read, not one page per round trip of the workers.
    while (GetState() == TASK_RUNNING && manager_.GetPendingServerEvent() < PieceLimit()) {
        PullEventContext next;
        next.syncId = listed;
        next.session = GetSession();
        // A failed look-ahead ends the listing: the round is stored up to
        // the last listed page, and the loop then handles the failure as
        // its own next pull's.
        const int code = PullEvent(next);
        if (code != 0) {
            LOG_NOTE("ProcessEvents: the look-ahead pull since %" PRIu64 " failed; the round ends there\n", listed);
            look_ahead_error_ = code;
            break;
        }
        if (next.newSyncId == next.syncId) break;
        listed = next.newSyncId;
        if (HandOn(next.events) != 0) return -1;
    }
    return 0;
}

int Syncer4::PieceLimit() const { return std::max(1, config_.MaxPullEventsGet()); }

int Syncer4::HandOn(const std::vector<Event>& events) {
    std::vector<Event> accepted;
    accepted.reserve(events.size());
    for (const Event& event : events) {
        // The working directory holds the engine's own files: the server
        // has no business there.
        if (WatchFolder::IsInWorkingDirectory(event.path)) {
            LOG_WARNING("ProcessEvents: refusing the server event for '%s': it lies in the working directory\n",
                        PrintableSyncPath(event.path).c_str());
            continue;
        }
        if (DebugEnabled()) LOG_DEBUG("ProcessEvents: PushServerEvent: %s\n", event.toString().c_str());
        accepted.push_back(event);
    }
    // A long list goes to the workers in pieces: the queue and its
    // "syncing" rows stay within the setting however much one pull brings.
    // One call per piece: their rows are written in a few transactions
    // instead of one each.
    size_t first = 0;
    while (first < accepted.size()) {
        const int room = PieceLimit() - manager_.GetPendingServerEvent();
        if (room <= 0) {
            if (WaitForWorkers() != 0) {
                LOG_NOTE("ProcessEvents: interrupted while waiting events being done ...\n");
                return -1;
            }
            continue;
        }
        const size_t last = std::min(accepted.size(), first + static_cast<size_t>(room));
        manager_.PushServerEvents(std::vector<Event>(accepted.begin() + first, accepted.begin() + last));
        first = last;
    }
    return 0;
}

int Syncer4::WaitForWorkers() {
    SetConnectionState(ConnectionStatus::STATE_IDLE);
    for (;;) {
        const int pending = manager_.GetPendingServerEvent();
        if (pending < 1) return 0;
        if (GetState() == TASK_STOPPED) {
            LOG_WARNING("Program stopped while syncing files ...\n");
            return -1;
        }
        LOG_DEBUG("Wait for workers (still %d pending server events).\n", pending);
        // A pause does not end this wait; only a stop does.
        IdleMs(settings_.idle_poll_ms);
    }
}

int Syncer4::HandleError(int code) {
    if (code > 0 || code < kLowestCode) {
        LOG_CRIT("Syncer: unknown error code [%d].\n", code);
        return ACTION_ABORT;
    }
    LOG_DEBUG("Syncer: HandleError: %s.\n", GetErrorString(code));
    const ErrorRow& row = kErrorTable[-code];
    const int notified = row.report ? NotifyUI(code) : 0;
    if (row.action == ACTION_ABORT) {
        LOG_CRIT("Syncer: unexpected error code [%d].\n", code);
        return ACTION_ABORT;
    }
    if ((code == -SYNC_ERR_IO || code == -SYNC_ERR_TIMEOUT) && notified == 1) return ACTION_RETRY_LATE;
    return row.action;
}

int Syncer4::NotifyUI(int code) { return notifier_.Notify(code); }
