#include "DaemonTaskFactory.h"

#include "Expander.h"
#include "SFSysInfo.h"
#include "Syncer4.h"
#include "Worker4.h"

namespace {

// Generation 3 differs only in its upload request; until that is built
// its tasks are not made.
constexpr int kBuiltGeneration = 4;

}  // namespace

std::unique_ptr<Task> DaemonTaskFactory::MakeExpander(TaskManager& manager) {
    return std::make_unique<Expander>(&manager, SFSysInfo::SFSystemInfoGet().FolderLocGet());
}

std::unique_ptr<ServerTask> DaemonTaskFactory::MakeSyncer(TaskManager& manager, int major) {
    if (major != kBuiltGeneration) return nullptr;
    return std::make_unique<Syncer4>(manager, major);
}

std::unique_ptr<ServerTask> DaemonTaskFactory::MakeWorker(TaskManager& manager, TaskContext& context, int major) {
    if (major != kBuiltGeneration) return nullptr;
    return std::make_unique<Worker4>(manager, context, major);
}
