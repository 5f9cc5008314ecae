// The tasks of the daemon as built: the expander, the syncer and the workers
// of the configured protocol generation (3, or 4 for anything else).
#pragma once

#include "TaskFactory.h"

class DaemonTaskFactory : public TaskFactory {
public:
    std::unique_ptr<Task> MakeExpander(TaskManager& manager) override;
    std::unique_ptr<ServerTask> MakeSyncer(TaskManager& manager, int major) override;
    std::unique_ptr<ServerTask> MakeWorker(TaskManager& manager, TaskContext& context, int major) override;
};
