// A terminal program run the way a person sees it: inside a private tmux
// server of fixed size, keys typed with send-keys, the screen read with
// capture-pane. The server goes when the object does.
#pragma once

#include "TestDir.h"

#include <string>
#include <vector>

class TmuxSession {
public:
    // Waits end on what the screen shows; the deadline only ends a test
    // that fails, so it is generous for a loaded machine.
    static constexpr int kDefaultWaitMs = 30000;

    TmuxSession(int columns, int rows);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Runs |argv| (no shell) in the session's only pane; the pane stays
    // after the program ends so that its last screen and status remain.
    bool Start(const std::vector<std::string>& argv);
    // Keys as send-keys names them: "p", "Enter", "C-c".
    void SendKeys(const std::string& keys) const;
    // The screen with its scrolled-off history.
    std::string Capture() const;
    // Polls the screen until it shows |text| or the time is up.
    bool WaitForScreen(const std::string& text, int timeout_ms = kDefaultWaitMs) const;
    // The same for one screen that shows every one of |texts|.
    bool WaitForScreen(const std::vector<std::string>& texts, int timeout_ms = kDefaultWaitMs) const;
    // The program's exit status once it ended, or -1 if it still runs after
    // the time.
    int WaitExit(int timeout_ms = kDefaultWaitMs) const;

private:
    std::vector<std::string> Command(std::vector<std::string> args) const;
    std::string status_path() const { return dir_ / "exit-status"; }

    TestDir dir_;
    std::string socket_;
    int columns_;
    int rows_;
};
