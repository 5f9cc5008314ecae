/*
 * Test doubles for the task manager: a UI that records what it is told, an in-memory file-status
 * store with a per-path history and an optional write hook, probe tasks that run a body the test
 * supplies, and ManagerSetup, which writes a client.conf into a temporary folder and builds a
 * TaskManager over these doubles. Each recorder guards its state with its own mutex and returns
 * copies, so tasks on other threads may write while the test reads. DrainQueues pulls events
 * through worker 0 and marks each done, collecting what the manager handed out.
 */
#include "TaskManagerDoubles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

int RecordingUi::WriteEvent(int status) {
    std::lock_guard<std::mutex> guard(mutex_);
    statuses_.push_back(status);
    return 0;
}

int RecordingUi::WriteFileEvent(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    file_events_.push_back(event);
    return 0;
}

int RecordingUi::WriteFileProblem(const std::string& path, int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    file_problems_.emplace_back(path, code);
    return 0;
}

std::vector<int> RecordingUi::Statuses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
}

std::vector<Event> RecordingUi::FileEvents() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return file_events_;
}

// File problems are kept; only statuses and file events are emptied.
void RecordingUi::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    statuses_.clear();
    file_events_.clear();
}

int MemoryStatusStore::SetSyncStatus(const std::string& full_path, bool directory, int status) {
    RunHook(full_path, status);
    std::lock_guard<std::mutex> guard(mutex_);
    rows_[full_path] = Row{directory, status};
    history_[full_path].push_back(status);
    ++writes_;
    return 0;
}

// A removal goes into the history as status 0, so setting 2 and then removing gives a history of
// {2, 0}, while Rows no longer holds the path.
int MemoryStatusStore::RemoveSyncStatus(const std::string& full_path) {
    RunHook(full_path, 0);
    std::lock_guard<std::mutex> guard(mutex_);
    rows_.erase(full_path);
    history_[full_path].push_back(0);
    ++writes_;
    return 0;
}

void MemoryStatusStore::SetWriteHook(WriteHook hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    hook_ = std::move(hook);
}

std::vector<int> MemoryStatusStore::History(const std::string& full_path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = history_.find(full_path);
    // A path never written gives an empty history.
    return found == history_.end() ? std::vector<int>() : found->second;
}

// The hook is copied under the lock but called outside it, so a hook may read or write this store
// without deadlocking on mutex_.
void MemoryStatusStore::RunHook(const std::string& full_path, int status) {
    WriteHook hook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        hook = hook_;
    }
    if (hook) hook(full_path, status);
}

std::map<std::string, MemoryStatusStore::Row> MemoryStatusStore::Rows() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return rows_;
}

int MemoryStatusStore::Writes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
}

ProbeTask::ProbeTask(TaskManager* manager, TaskContext* context, Body body)
    : ServerTask(manager, context), body_(std::move(body)) {}

ProbeTask::~ProbeTask() { Stop(); }

void ProbeTask::DoTask() {
    if (body_) body_(*this);
}

// The expander and the syncer get no context and no body, so their DoTask does nothing; only
// workers run worker_body_.
std::unique_ptr<Task> ProbeFactory::MakeExpander(TaskManager& manager) {
    return std::make_unique<ProbeTask>(&manager, nullptr, nullptr);
}

std::unique_ptr<ServerTask> ProbeFactory::MakeSyncer(TaskManager& manager, int major) {
    // Records the generation so a test can check which one was asked for last.
    last_generation_ = major;
    return std::make_unique<ProbeTask>(&manager, nullptr, nullptr);
}

std::unique_ptr<ServerTask> ProbeFactory::MakeWorker(TaskManager& manager, TaskContext& context, int) {
    return std::make_unique<ProbeTask>(&manager, &context, worker_body_);
}

ManagerSetup::ManagerSetup(int workers, ProbeTask::Body worker_body, const std::string& extra_config,
                           int proto_version, FileStatusStore* status_store)
    : factory(std::make_unique<ProbeFactory>(std::move(worker_body))) {
    // Results of mkdir are not checked.
    mkdir(watch().c_str(), 0700);
    mkdir((dir_ / "db").c_str(), 0700);
    const std::string conf = dir_.Write(
        "client.conf", "watch=\"" + watch() + "\"\ndb_loc=\"" + (dir_ / "db") + "\"\n" + extra_config);
    config_ = std::make_unique<SFSysInfo>(conf);
    // A caller's status_store, when given, replaces the setup's own store and must outlive the
    // manager.
    TaskManager::Ports ports{*config_, ui, status_store != nullptr ? *status_store : store, *factory};
    manager_ = std::make_unique<TaskManager>(workers, proto_version, ports);
}

// The manager is destroyed first, while the factory, config and stores it was given still exist.
ManagerSetup::~ManagerSetup() { manager_.reset(); }

ProbeTask& ManagerSetup::worker(int index) { return static_cast<ProbeTask&>(*manager_->GetWorker(index)); }

ProbeTask& ManagerSetup::syncer() { return static_cast<ProbeTask&>(*manager_->GetSyncer()); }

Event LocalEvent(int32_t type, const std::string& path, uint32_t flags) {
    Event event;
    event.type = type;
    // The server flag is forced off here and on in ServerEvent, so LocalEvent(type, path,
    // EV_FLAG_SERVER) yields a local event.
    event.flags = flags & ~EV_FLAG_SERVER;
    event.path = path;
    return event;
}

Event ServerEvent(int32_t type, const std::string& path, uint64_t sync_id, uint32_t flags) {
    Event event;
    event.type = type;
    event.flags = flags | EV_FLAG_SERVER;
    event.sync_id = sync_id;
    event.path = path;
    return event;
}

QueuedEvents DrainQueues(ManagerSetup& setup) {
    QueuedEvents queued;
    TaskManager& manager = setup.manager();
    const Task* worker = &setup.worker(0);
    Event local;
    Event server;
    // Loops until PullEvent returns 0; a result of 2 makes the failure message name the server
    // event's path, any other the local and server paths joined.
    for (int taken; (taken = manager.PullEvent(local, server, worker)) != 0;) {
        if (!local.IsEmpty()) queued.local.push_back(local);
        if (!server.IsEmpty()) queued.server.push_back(server);
        // One release per path; a server event held counts as done.
        const int released = manager.DoneEvent(server.IsEmpty() ? local : server);
        EXPECT_EQ(released, 0) << "the path of " << (taken == 2 ? server.path : local.path + server.path)
                               << " stays held";
    }
    return queued;
}
