/*
 * Builds the daemon's own tasks: the expander over the configured watch folder, and the syncer and
 * workers of the generation the manager asks for.
 */
#include "DaemonTaskFactory.h"

#include "Expander.h"
#include "SFSysInfo.h"
#include "Syncer3.h"
#include "Syncer4.h"
#include "Worker3.h"
#include "Worker4.h"

std::unique_ptr<Task> DaemonTaskFactory::MakeExpander(TaskManager& manager) {
    return std::make_unique<Expander>(&manager, SFSysInfo::SFSystemInfoGet().FolderLocGet());
}

// Only a major equal to Syncer3::kGeneration gets Syncer3; every other value goes to Syncer4, with
// the number passed on.
std::unique_ptr<ServerTask> DaemonTaskFactory::MakeSyncer(TaskManager& manager, int major) {
    if (major == Syncer3::kGeneration) return std::make_unique<Syncer3>(manager);
    return std::make_unique<Syncer4>(manager, major);
}

std::unique_ptr<ServerTask> DaemonTaskFactory::MakeWorker(TaskManager& manager, TaskContext& context, int major) {
    if (major == Worker3::kGeneration) return std::make_unique<Worker3>(manager, context);
    return std::make_unique<Worker4>(manager, context, major);
}
