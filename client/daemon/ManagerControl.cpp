/*
 * Forwards each UI command: terminate to the IPC channel, pause and resume to the manager, reload
 * to the configuration.
 */
#include "ManagerControl.h"

#include "IPC_Channel.h"
#include "SFSysInfo.h"
#include "TaskManager.h"

int ManagerControl::NotifyTerminate() { return IPC_Channel::Terminate_connection(); }

void ManagerControl::Pause() { manager_.Pause(); }

void ManagerControl::Resume() { manager_.Resume(); }

void ManagerControl::ReloadServerAddress() { config_.ReloadIP(config_path_); }
