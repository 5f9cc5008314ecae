// A task that talks to the server over the pooled connections: the syncer
// and the workers. The task manager asks it whether it holds a working
// connection before it shows a connection error.
#pragma once

#include "Task.h"

class ServerTask : public Task {
public:
    using Task::Task;
    virtual bool IsConnected() const = 0;
};
