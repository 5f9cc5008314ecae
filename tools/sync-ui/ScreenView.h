// The interactive mode: one ncurses screen with the state, the progress,
// the last error and the recent files, and single keys for the commands.
#pragma once

#include "UiView.h"

#include <string>

class ScreenView : public UiView {
public:
    // What the screen names at its top: the synced folder and the server.
    struct Header {
        std::string folder;
        std::string server;
    };

    // Takes over the terminal until destroyed.
    explicit ScreenView(Header header);
    ~ScreenView() override;
    ScreenView(const ScreenView&) = delete;
    ScreenView& operator=(const ScreenView&) = delete;

    void SetServer(const std::string& server) { header_.server = server; }

    int InputFd() const override;
    std::vector<UiCommand> ReadInput() override;
    void Notice(SyncState::NoticeKind kind, const std::string& text) override;
    void Show(const SyncState& state) override;

private:
    // Draws |text| at |row|, cut to the screen's width; the next row.
    int Line(int row, const std::string& text) const;
    int DrawSummary(int row, const SyncState& state) const;
    int DrawRecentFiles(int row, int last_row, const SyncState& state) const;
    void DrawFooter(const SyncState& state) const;

    Header header_;
    std::string last_notice_;
};
