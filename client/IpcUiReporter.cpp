/*
 * Passes UI status and file events unchanged to IPC_Channel's static writers.
 */
#include "IpcUiReporter.h"

#include "IPC_Channel.h"

int IpcUiReporter::WriteEvent(int status) { return IPC_Channel::WriteEvent(status); }

int IpcUiReporter::WriteFileEvent(const Event& event) { return IPC_Channel::WriteFileEvent(event); }
