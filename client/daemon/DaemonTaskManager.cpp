/*
 * Builds a task manager that owns the daemon's UI reporter, file-status store and task factory
 * through one DaemonPorts object, next to the process-wide configuration.
 */
#include "DaemonTaskManager.h"

#include "DaemonTaskFactory.h"
#include "FileStatusDBStore.h"
#include "IpcUiReporter.h"
#include "SFSysInfo.h"

namespace {

struct DaemonPorts : TaskManager::PortsOwner {
    IpcUiReporter ui;
    FileStatusDBStore file_status;
    DaemonTaskFactory factory;

    TaskManager::Ports ports() { return TaskManager::Ports{SFSysInfo::SFSystemInfoGet(), ui, file_status, factory}; }
};

}  // namespace

std::unique_ptr<TaskManager> MakeDaemonTaskManager(int worker_count, int proto_version) {
    auto owned = std::make_unique<DaemonPorts>();
    // Read before the move below empties `owned`; the move hands over the pointer, not the object,
    // so the members keep their addresses.
    const TaskManager::Ports ports = owned->ports();
    return std::make_unique<TaskManager>(worker_count, proto_version, ports, std::move(owned));
}
