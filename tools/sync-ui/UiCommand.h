// What the user asks of the daemon, from a key of the screen or a line of
// the plain mode.
#pragma once

#include <string>

enum class UiCommand {
    kNone,
    kPause,
    kResume,
    kReload,
    kQuit,
    kProblems,  // what is not synced, in one line
    kUnknown,
};

// "p" or "pause", "r" or "resume", "l" or "reload", "q" or "quit", "x" or
// "problems"; blanks
// around the word are ignored, an empty line is kNone.
UiCommand ParseCommandLine(const std::string& line);
UiCommand CommandForKey(int key);
// The names the plain mode accepts, for its messages.
constexpr const char* kCommandNames = "pause, resume, reload, quit, problems";
