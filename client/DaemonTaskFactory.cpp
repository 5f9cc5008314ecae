#include "DaemonTaskFactory.h"

#include "Expander.h"
#include "SFSysInfo.h"

// The syncers and the workers are not part of this build yet; each arrives
// by returning its object here (Syncer3/Worker3 for generation 3,
// Syncer4/Worker4 otherwise).

std::unique_ptr<Task> DaemonTaskFactory::MakeExpander(TaskManager& manager) {
    return std::make_unique<Expander>(&manager, SFSysInfo::SFSystemInfoGet().FolderLocGet());
}

std::unique_ptr<ServerTask> DaemonTaskFactory::MakeSyncer(TaskManager&, int) { return nullptr; }

std::unique_ptr<ServerTask> DaemonTaskFactory::MakeWorker(TaskManager&, TaskContext&, int) { return nullptr; }
