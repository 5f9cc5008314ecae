// The line mode, for logs and services: every notice is one line on
// standard output with the local time in front, and commands come as lines
// on standard input. The end of standard input only ends the commands (a
// service's input is empty); the daemon runs on.
#pragma once

#include "UiView.h"

#include <cstdio>
#include <string>

class PlainView : public UiView {
public:
    PlainView(FILE* out, int input_fd);

    int InputFd() const override { return input_fd_; }
    std::vector<UiCommand> ReadInput() override;
    void Notice(SyncState::NoticeKind kind, const std::string& text) override;
    void Show(const SyncState&) override {}

private:
    void TakeLine(const std::string& line, std::vector<UiCommand>& commands);

    FILE* out_;
    int input_fd_;
    std::string partial_line_;
    bool discarding_ = false;
};
