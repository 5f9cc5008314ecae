// One message of the UI channel as the UI understands it.
#pragma once

#include <cstdint>
#include <string>

struct UiMessage {
    enum Kind {
        kSession,    // text: the session id (never shown)
        kStatus,     // value: 10 syncing, 11 up to date, 12 paused
        kError,      // value: 0 or a negated error code
        kFileEvent,  // value: the event type; text: the path below the watch folder
        kTerminate,  // value: 10
    };

    Kind kind = kStatus;
    int32_t value = 0;
    std::string text;
    // A file event's second field: 0, or the negated error code that keeps
    // the path from syncing.
    int32_t code = 0;
};
