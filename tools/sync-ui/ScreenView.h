// The interactive mode: one ncurses screen with the state, the progress,
// the last error and the recent files, and single keys for the commands.
#pragma once

#include "UiView.h"

#include <curses.h>

#include <memory>
#include <string>

class ScreenView : public UiView {
public:
    // What the screen names at its top: the synced folder and the server.
    struct Header {
        std::string folder;
        std::string server;
    };

    // Takes over the terminal until destroyed; nullptr with |error| set
    // when the terminal cannot be driven (TERM unknown, say).
    static std::unique_ptr<ScreenView> Open(Header header, std::string& error);
    ~ScreenView() override;
    ScreenView(const ScreenView&) = delete;
    ScreenView& operator=(const ScreenView&) = delete;

    void SetServer(const std::string& server) { header_.server = server; }

    int InputFd() const override;
    std::vector<UiCommand> ReadInput() override;
    void Notice(SyncState::NoticeKind kind, const std::string& text) override;
    void Show(const SyncState& state) override;

private:
    ScreenView(Header header, SCREEN* screen);

    // Draws |text| at |row|, cut to the screen's width; the next row.
    int Line(int row, const std::string& text) const;
    int DrawSummary(int row, const SyncState& state) const;
    int DrawRecentFiles(int row, int last_row, const SyncState& state) const;
    void DrawFooter(const SyncState& state) const;

    Header header_;
    SCREEN* screen_;
    std::string last_notice_;
};
