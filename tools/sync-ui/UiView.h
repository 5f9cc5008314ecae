// How the UI shows the state and takes the user's commands: one line per
// change (PlainView) or one screen (ScreenView).
#pragma once

#include "SyncState.h"
#include "UiCommand.h"

#include <string>
#include <vector>

class UiView {
public:
    virtual ~UiView() = default;
    // The descriptor that gets readable when the user typed something; -1
    // once there is nothing more to read.
    virtual int InputFd() const = 0;
    // The commands typed since the last call.
    virtual std::vector<UiCommand> ReadInput() = 0;
    virtual void Notice(SyncState::NoticeKind kind, const std::string& text) = 0;
    // Shows the state after a round of changes.
    virtual void Show(const SyncState& state) = 0;
};
