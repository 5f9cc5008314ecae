// What task-manager tests build a manager from: a configuration in a
// temporary folder, a recorder of what the UI would be told, an in-memory
// status store, and tasks that do nothing unless a test drives them.
#pragma once

#include "Event.h"
#include "FileStatusStore.h"
#include "SFSysInfo.h"
#include "TaskFactory.h"
#include "TaskManager.h"
#include "TestDir.h"
#include "UiReporter.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RecordingUi : public UiReporter {
public:
    int WriteEvent(int status) override;
    int WriteFileEvent(const Event& event) override;
    int WriteFileProblem(const std::string& path, int code) override;
    int WriteFileSetAside(const std::string&, int) override { return 0; }
    int WriteConflictCopy(const std::string&, const std::string&) override { return 0; }
    std::vector<int> Statuses() const;
    std::vector<Event> FileEvents() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<int> statuses_;
    std::vector<Event> file_events_;
    std::vector<std::pair<std::string, int>> file_problems_;
};

class MemoryStatusStore : public FileStatusStore {
public:
    struct Row {
        bool directory = false;
        int status = 0;
    };
    // Runs before each write, outside the store's lock: a test may hold a
    // write back in it. Status 0 is a removal.
    using WriteHook = std::function<void(const std::string& full_path, int status)>;

    int SetSyncStatus(const std::string& full_path, bool directory, int status) override;
    int RemoveSyncStatus(const std::string& full_path) override;
    std::map<std::string, Row> Rows() const;
    int Writes() const;
    void SetWriteHook(WriteHook hook);
    // The statuses written for one path, in order (0 for a removal).
    std::vector<int> History(const std::string& full_path) const;

private:
    void RunHook(const std::string& full_path, int status);

    mutable std::mutex mutex_;
    std::map<std::string, Row> rows_;
    std::map<std::string, std::vector<int>> history_;
    int writes_ = 0;
    WriteHook hook_;
};

// A syncer or worker whose connection state a test sets, and whose loop is
// a body the test gives (nothing by default).
class ProbeTask : public ServerTask {
public:
    using Body = std::function<void(ProbeTask&)>;
    ProbeTask(TaskManager* manager, TaskContext* context, Body body);
    ~ProbeTask() override;
    bool IsConnected() const override { return connected_; }
    void SetConnected(bool connected) { connected_ = connected; }
    // For bodies: the loop's view of the state and its idle sleep.
    using Task::Idle;

protected:
    void DoTask() override;

private:
    std::atomic<bool> connected_{false};
    Body body_;
};

class ProbeFactory : public TaskFactory {
public:
    // `worker_body` runs as each worker's loop once the manager starts it.
    explicit ProbeFactory(ProbeTask::Body worker_body = nullptr) : worker_body_(std::move(worker_body)) {}
    std::unique_ptr<Task> MakeExpander(TaskManager& manager) override;
    std::unique_ptr<ServerTask> MakeSyncer(TaskManager& manager, int major) override;
    std::unique_ptr<ServerTask> MakeWorker(TaskManager& manager, TaskContext& context, int major) override;

    int LastGeneration() const { return last_generation_; }

private:
    ProbeTask::Body worker_body_;
    int last_generation_ = 0;
};

// A manager over a temporary folder: watch folder <dir>/Sync, database
// folder <dir>/db (the exception list is <dir>/db/excep.list).
class ManagerSetup {
public:
    // With `status_store` the manager writes its file statuses there instead
    // of into `store`.
    explicit ManagerSetup(int workers = 2, ProbeTask::Body worker_body = nullptr,
                          const std::string& extra_config = std::string(),
                          int proto_version = SFSysInfo::kDefaultProtoVersion,
                          FileStatusStore* status_store = nullptr);
    ~ManagerSetup();

    TaskManager& manager() { return *manager_; }
    ProbeTask& worker(int index);
    ProbeTask& syncer();
    std::string watch() const { return dir_ / "Sync"; }
    std::string excep_list() const { return dir_ / "db/excep.list"; }
    const TestDir& dir() const { return dir_; }

    RecordingUi ui;
    MemoryStatusStore store;
    std::unique_ptr<ProbeFactory> factory;

private:
    TestDir dir_;
    std::unique_ptr<SFSysInfo> config_;
    std::unique_ptr<TaskManager> manager_;
};

// What the manager has queued, taken out with worker 0 (which must be idle)
// and released again: each queue's events in their order.
struct QueuedEvents {
    std::vector<Event> local;
    std::vector<Event> server;
};
QueuedEvents DrainQueues(ManagerSetup& setup);

// Event builders.
Event LocalEvent(int32_t type, const std::string& path, uint32_t flags = 0);
Event ServerEvent(int32_t type, const std::string& path, uint64_t sync_id, uint32_t flags = 0);
