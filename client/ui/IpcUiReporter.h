// The UI channel as the task manager's way to the desktop UI.
#pragma once

#include "UiReporter.h"

class IpcUiReporter : public UiReporter {
public:
    int WriteEvent(int status) override;
    int WriteFileEvent(const Event& event) override;
    int WriteFileProblem(const std::string& path, int code) override;
    int WriteFileSetAside(const std::string& path, int code) override;
    int WriteConflictCopy(const std::string& original, const std::string& copy) override;
};
