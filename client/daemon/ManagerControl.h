// The UI's commands carried out on the task manager.
#pragma once

#include "CommandLoop.h"

#include <string>

class SFSysInfo;
class TaskManager;

// Holds references to the manager and the configuration, so both must outlive it.
class ManagerControl : public DaemonControl {
public:
    ManagerControl(TaskManager& manager, SFSysInfo& config, const std::string& config_path)
        : manager_(manager), config_(config), config_path_(config_path) {}

    int NotifyTerminate() override;
    void Pause() override;
    void Resume() override;
    void ReloadServerAddress() override;

private:
    TaskManager& manager_;
    SFSysInfo& config_;
    // A copy of the path, read again on each reload.
    std::string config_path_;
};
