/*
 * Drives a private tmux server through RunProgram. Each call goes through Command, so it reaches
 * this object's socket. Start opens the one pane. The wait methods poll the capture-pane output or
 * the exit-status file in the object's temporary folder until a steady-clock deadline.
 */
#include "TmuxSession.h"

#include "RunProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kPollMs = 50;

}  // namespace

TmuxSession::TmuxSession(int columns, int rows) : socket_(dir_ / "tmux.sock"), columns_(columns), rows_(rows) {}

// Killing the server on this object's own socket ends the pane and its program without touching
// any other tmux server.
TmuxSession::~TmuxSession() { RunProgram("tmux", Command({"kill-server"})); }

std::vector<std::string> TmuxSession::Command(std::vector<std::string> args) const {
    // A private server that reads no one's configuration.
    args.insert(args.begin(), {"-S", socket_, "-f", "/dev/null"});
    return args;
}

bool TmuxSession::Start(const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"new-session", "-d", "-x", std::to_string(columns_), "-y",
                                     std::to_string(rows_)};
    // The shell notes the program's exit status where the test can read it.
    args.insert(args.end(), {"sh", "-c", "\"$0\" \"$@\"; echo $? > '" + status_path() + "'"});
    args.insert(args.end(), argv.begin(), argv.end());
    // The ";" chains a second tmux command into the same invocation.
    args.insert(args.end(), {";", "set-option", "-g", "remain-on-exit", "on"});
    const ProgramResult result = RunProgram("tmux", Command(args));
    if (result.exit_status != 0) ADD_FAILURE() << "tmux new-session failed";
    return result.exit_status == 0;
}

void TmuxSession::SendKeys(const std::string& keys) const {
    EXPECT_EQ(RunProgram("tmux", Command({"send-keys", keys})).exit_status, 0);
}

std::string TmuxSession::Capture() const {
    // "-S -" starts the capture at the first line of the history.
    return RunProgram("tmux", Command({"capture-pane", "-p", "-S", "-"})).output;
}

bool TmuxSession::WaitForScreen(const std::string& text, int timeout_ms) const {
    return WaitForScreen(std::vector<std::string>{text}, timeout_ms);
}

bool TmuxSession::WaitForScreen(const std::vector<std::string>& texts, int timeout_ms) const {
    // A capture runs tmux, which takes its own time on a loaded machine:
    // the deadline is kept by the clock, not by counting polls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string screen = Capture();
        bool all = true;
        // Every text must be on the same capture, not spread over successive ones.
        for (const std::string& text : texts) all = all && screen.find(text) != std::string::npos;
        if (all) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

int TmuxSession::WaitExit(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string status = ReadFileText(status_path());
        // echo writes the number and then a newline, so a file without its newline is still being
        // written and is read again.
        if (!status.empty() && status.back() == '\n') return atoi(status.c_str());
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}
