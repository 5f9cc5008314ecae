// The messages the task manager sends to the desktop UI: status changes,
// error codes and one message per synced file. The UI channel implements it;
// tests record what the UI would be told.
#pragma once

#include <string>

struct Event;

class UiReporter {
public:
    virtual ~UiReporter() = default;
    // A status (10-12) or an error code (0 or negative); 0 or a negative
    // error when sending failed.
    virtual int WriteEvent(int status) = 0;
    virtual int WriteFileEvent(const Event& event) = 0;
    // |path| does not sync for the reason |code| (negative): it is being
    // retried or was set aside.
    virtual int WriteFileProblem(const std::string& path, int code) = 0;
    // |path| was set aside for the reason |code| (negative): no longer
    // retried until the exception list's next round.
    virtual int WriteFileSetAside(const std::string& path, int code) = 0;
    // The local version of |original| was kept as |copy|.
    virtual int WriteConflictCopy(const std::string& original, const std::string& copy) = 0;
};
