// The daemon's task manager: the process configuration, the UI channel, the
// file-status database and the daemon's own tasks, all owned by the manager.
#pragma once

#include "TaskManager.h"

#include <memory>

std::unique_ptr<TaskManager> MakeDaemonTaskManager(int worker_count, int proto_version);
