// Makes the tasks the task manager owns. The manager calls it in a fixed
// order (expander, syncer, then the workers in index order) so that task ids
// follow that order. The daemon's factory makes every kind; one that comes
// back as none (a test's factory that leaves out what it does not exercise)
// is skipped and the manager runs without it.
#pragma once

#include "ServerTask.h"

#include <memory>

class TaskContext;
class TaskManager;

class TaskFactory {
public:
    virtual ~TaskFactory() = default;

    virtual std::unique_ptr<Task> MakeExpander(TaskManager& manager) = 0;
    // `major` is the protocol generation: 3, or 4 for anything else.
    virtual std::unique_ptr<ServerTask> MakeSyncer(TaskManager& manager, int major) = 0;
    virtual std::unique_ptr<ServerTask> MakeWorker(TaskManager& manager, TaskContext& context,
                                                   int major) = 0;
};
